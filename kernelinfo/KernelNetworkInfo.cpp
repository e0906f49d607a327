/*
 * Mirrors one network namespace's links, addresses and neighbours by reading rtnetlink. A dump
 * socket answers requests while a second one, bound to the event groups beforehand, queues changes
 * until it takes over. Handlers write the live mirror and, during a resync, shadow collections; a
 * sweep then removes from the live side what the shadows lack. Neighbours count against caps in an
 * entity that Managers share, and those over a cap wait in retry lists. Setters may run readers'
 * reactors that start another resync, so handlers compare a ResyncMark taken beforehand and give
 * up when it no longer matches.
 */
#include <Orvan/KernelNetworkInfo.h>

#include "KernelNetworkInfoInternal.h"
#include "netns/NetlinkReader.h"

#include <Orvan/NetlinkUtils.h>

#include <Flikker/Flikker.h>
#include <Kel/Assert.h>
#include <Kel/Exception.h>
#include <Kel/Life.h>
#include <Kel/Trace.h>

#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <iostream>
#include <iterator>
#include <ostream>
#include <string_view>
#include <utility>

namespace KernelNetworkInfo {

namespace {

Kel::TraceHandle const trace("KernelNetworkInfo");
char const* const traceName = "<unknown>";

// The deadline of a clock with nothing to do. PeriodicResyncSm recognises it by comparing with
// DBL_MAX, so it must stay larger than every finite time.
constexpr double parked = Kel::infinity;

// The kernel's message layouts the mirror reads, as this build sees them.
static_assert(sizeof(nlmsghdr) == 16 && NLMSG_HDRLEN == 16);
static_assert(sizeof(ifinfomsg) == 16);
static_assert(sizeof(ifaddrmsg) == 8);
static_assert(sizeof(ndmsg) == 12);
static_assert(sizeof(rtattr) == 4 && RTA_LENGTH(0) == 4);
static_assert(sizeof(sockaddr_nl) == 12);
// A dump request: the header and an unspecified family padded to 4 bytes; an error reply's code.
static_assert(NLMSG_LENGTH(sizeof(S32)) == 20 && NLMSG_ALIGN(NLMSG_LENGTH(sizeof(rtgenmsg))) == 20);

}  // namespace

// The text is built out of line, so that the paths that trace stay small enough to inline.
#define KNI_TRACE(level, expr)                                                   \
  do {                                                                           \
    if (trace.enabled(level))                                                    \
      [&]() __attribute__((cold, noinline)) { KTRACE(trace, level, traceName, expr); }(); \
  } while (0)
// A fixed text to the facility and, at the same level, to the Flikker ring.
#define KNI_TRACE_RING(level, text) \
  do {                              \
    KNI_TRACE(level, text);         \
    FLIKKER(level, text);           \
  } while (0)

// Types

Kel::TypeInfo const& Interface::typeInfo() {
  // Built on the first call and not deleted, so references to it stay valid while static objects
  // are destroyed at exit. The registration array below makes that first call at load time.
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
  // The two state machines and the Manager pass no parent type and an empty attribute list, so
  // unlike the entities above they offer no attribute ids here.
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

// Readers' reactors may run inside these setters. A caller in the middle of a message therefore
// tests afterwards whether a resync has begun, as handleNewLinkMessage does after flagsIs.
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

// Both collections hold references to the same interfaces, so they are emptied in turn here: the
// index by number first, then the index by name.
Root::~Root() {
  interface_.delAll();
  interfaceByName_.clearSilently();
}

// RTM_NEWLINK and RTM_NEWADDR both come through here, so an address message whose index is still
// unknown gets an interface to attach to, and a later link message fills in its name and flags.
Kel::Ptr<Interface> Root::interfaceIs(U32 ifIndex) {
  return interface_.is(ifIndex, [&] { return Kel::Ptr<Interface>(new Interface(ifIndex)); });
}

// A null interface means removal, so a caller can clear a name with the same call that sets it.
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
  // Read again after the reactors ran: if one of them changed the counter, the caller gets that
  // newer value and not v.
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
// The subtraction is unsigned and not clamped: taking 3 from a count of 2 would store 4294967295.
// Code that may hold a smaller count compares first, as retryEntryDec does, or sets a clamped
// value through the Is form, as storedEntryRemoved does.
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
  // The counter is a doorbell: its number carries no meaning, but changing it notifies the
  // watching Managers that a place may be free. With nobody's entries waiting the bell is not
  // rung, which spares a pass through those handlers. The IPv6 twin below tests its own waiting
  // count.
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
// Advanced at the end of a resync that swept a neighbour directory, so a watcher of the shared
// entity can tell that such a sweep has finished.
U32 ArpNeighborSharedData::resyncCountInc(U32 count) {
  return countIs(resyncCount_, resyncCount_ + count, resyncCountId, &NotifieeConst::onResyncCount);
}

Kel::Ptr<ArpNeighborSharedData> arpNeighborSharedDataFactory() { return new ArpNeighborSharedData; }

// ResyncState

Kel::String8 valueToStrep(ResyncState const& s) {
  // The three parts form the sweep's resume point: the device it stopped in and the ARP and IPv6
  // addresses to go on from. An empty device name stands for a sweep that starts at the beginning.
  return Kel::ValueText("KernelNetworkInfo::ResyncState")
      .field("arpIntfStatusBookmark", s.arpIntfStatusBookmark())
      .field("arpEntryBookmark", s.arpEntryBookmark())
      .field("neighEntryBookmark", s.neighEntryBookmark())
      .str();
}
std::ostream& operator<<(std::ostream& os, ResyncState const& s) { return os << valueToStrep(s); }

// The clocks' reactors: a handler per deadline. The handler may drop the owner's last
// outside reference, so the owner is held for the call.
namespace {
template <class Owner>
class ClockReactor : public Kel::Clock::NotifieeConst {
 public:
  using Handler = void (Owner::*)();
  // The owner comes as a plain pointer because it holds this reactor itself; a counted reference
  // back would keep the two alive in a cycle.
  ClockReactor(Kel::Ptr<Kel::Clock const> const& clock, Owner* owner, Handler handler)
      : Kel::Clock::NotifieeConst(clock), owner_(owner), handler_(handler) {}
  void ownerIs(Owner* owner) noexcept { owner_ = owner; }
  void onTime() override {
    // A count of zero means that nobody holds the owner, as while its constructor or destructor
    // runs. Its handler is not called then.
    if (!owner_ || owner_->references() == 0) return;
    Kel::Keep const keep(owner_);
    (owner_->*handler_)();
  }

 private:
  Owner* owner_;  // plain back pointer, cleared by the owner's destructor
  Handler handler_;
};

template <class Reactor>
Kel::Ptr<Kel::Clock const> clockOf(Kel::Ptr<Reactor> const& r) {
  // A null reactor gives a null clock, so resyncHelperSmIs can compare the clock it is offered
  // with the current one even when the helper was made without a clock.
  return r ? Kel::Ptr<Kel::Clock const>(r->notifier()) : nullptr;
}
template <class Reactor>
void reactorDel(Kel::Ptr<Reactor>& r) {
  if (!r) return;
  // The reactor is silenced before its owner pointer is cleared, and both happen before the
  // reference is dropped: someone else may still hold the reactor, and it must not call into an
  // owner that is being destroyed.
  r->zombieIs(true);
  r->ownerIs(nullptr);
  r = nullptr;
}
}  // namespace

// Both deadlines of the helper use this type; the member function given to the constructor decides
// whether an expiry starts a resync or continues a sweep.
class ResyncHelperSm::KelClock : public ClockReactor<ResyncHelperSm> {
 public:
  using ClockReactor::ClockReactor;
};

class PeriodicResyncSm::KelClock : public ClockReactor<PeriodicResyncSm> {
 public:
  using ClockReactor::ClockReactor;
};

// ResyncHelperSm

Kel::Ptr<ResyncHelperSm> ResyncHelperSm::ResyncHelperSmIs(Kel::Ptr<Kel::ActivityConfig> const& config,
                                                          Kel::Ptr<Kel::Clock const> const& resyncClock,
                                                          Kel::Ptr<Kel::Clock const> const& cleanupClock,
                                                          Manager* dozi) {
  Kel::Ptr<ResyncHelperSm> sm = new ResyncHelperSm(config, resyncClock, cleanupClock, dozi);
  // Switched on after construction, when the deadlines are parked and `sm` holds the helper, so an
  // expiry cannot reach a half-built object.
  sm->hasNotificationActiveIs(true);
  return sm;
}

ResyncHelperSm::ResyncHelperSm(Kel::Ptr<Kel::ActivityConfig> const& config,
                               Kel::Ptr<Kel::Clock const> const& resyncClock,
                               Kel::Ptr<Kel::Clock const> const& cleanupClock, Manager* dozi)
    : config_(config), dozi_(dozi) {
  // A null clock leaves its reactor null. Scheduling and cancelling then do nothing, and the
  // deadline reads as parked, so the helper still works for a caller that wants just one of the
  // two clocks.
  if (resyncClock) resyncClock_ = new KelClock(resyncClock, this, &ResyncHelperSm::handleResyncTimeout);
  if (cleanupClock) cleanupClock_ = new KelClock(cleanupClock, this, &ResyncHelperSm::handleCleanupTimeout);
  handleInitialized();
}

// The reactors may be held elsewhere and outlive this object, so each is silenced and loses its
// back pointer here rather than just being released.
ResyncHelperSm::~ResyncHelperSm() {
  reactorDel(resyncClock_);
  reactorDel(cleanupClock_);
}

Kel::Ptr<Kel::Clock const> ResyncHelperSm::resyncClock() const noexcept { return clockOf(resyncClock_); }
Kel::Ptr<Kel::Clock const> ResyncHelperSm::cleanupClock() const noexcept { return clockOf(cleanupClock_); }
// Without a clock the answer is the same as for a clock with nothing scheduled, so callers need no
// separate test.
Kel::Seconds ResyncHelperSm::resyncClockTimeMin() const noexcept {
  return resyncClock_ ? resyncClock_->timeMin() : parked;
}
Kel::Seconds ResyncHelperSm::cleanupClockTimeMin() const noexcept {
  return cleanupClock_ ? cleanupClock_->timeMin() : parked;
}

void ResyncHelperSm::hasNotificationActiveIs(bool active) {
  if (resyncClock_) resyncClock_->hasNotificationActiveIs(active);
  if (cleanupClock_) cleanupClock_->hasNotificationActiveIs(active);
}

// Silences the reactors but keeps them. The Manager's teardown uses this for a helper that
// somebody else may still hold.
void ResyncHelperSm::kelDoZombieReactors(bool zombie) {
  if (resyncClock_) resyncClock_->zombieIs(zombie);
  if (cleanupClock_) cleanupClock_->zombieIs(zombie);
}

void ResyncHelperSm::handleInitialized() {
  KNI_TRACE(8, "void KernelNetworkInfo::ResyncHelperSm::handleInitialized()");
  initializedIs(true);
  // Both deadlines start parked: the first resync and the first sweep turn are scheduled by the
  // Manager when it needs them.
  if (resyncClock_) resyncClock_->timeMinIs(parked);
  if (cleanupClock_) cleanupClock_->timeMinIs(parked);
}

void ResyncHelperSm::doScheduleResync() {
  KNI_TRACE(8, "void KernelNetworkInfo::ResyncHelperSm::doScheduleResync()");
  // The deadline is overwritten, not kept: triggers at 100.0 and 100.5 leave the single deadline
  // 100.5 plus the delay. A burst of failures therefore ends in one resync after the last of them.
  if (resyncClock_) resyncClock_->timeMinIs(Kel::now() + delayBeforeResync_);
}

void ResyncHelperSm::doCancelScheduledResync() {
  KNI_TRACE(8, "void KernelNetworkInfo::ResyncHelperSm::doCancelScheduledResync()");
  if (resyncClock_) resyncClock_->timeMinIs(parked);
}

void ResyncHelperSm::doScheduleCleanup() {
  KNI_TRACE(8, "void KernelNetworkInfo::ResyncHelperSm::doScheduleCleanup()");
  // Gives the event loop a pause between two turns of a sweep, so a large removal does not hold up
  // other activities for its whole length.
  if (cleanupClock_) cleanupClock_->timeMinIs(Kel::now() + delayBeforeCleanup_);
}

void ResyncHelperSm::doCancelScheduledCleanup() {
  KNI_TRACE(8, "void KernelNetworkInfo::ResyncHelperSm::doCancelScheduledCleanup()");
  if (cleanupClock_) cleanupClock_->timeMinIs(parked);
}

void ResyncHelperSm::handleResyncTimeout() {
  KNI_TRACE(8, "void KernelNetworkInfo::ResyncHelperSm::handleResyncTimeout()");
  KEL_ASSERT(initialized());
  // Parked before doResync runs, because a failing doResync schedules the next attempt on this
  // same clock; parking afterwards would erase that retry.
  if (resyncClock_) resyncClock_->timeMinIs(parked);
  if (!dozi_) return;
  Kel::Keep const keep(dozi_);
  // Nobody above the event loop would see the failure, and no retry would ever come: the
  // resync it left scheduled is the retry.
  try {
    // Asynchronous: the first dump request is sent here and the event loop reads the replies, so a
    // timer expiry does not block until the dump ends.
    dozi_->doResync(false);
  } catch (Kel::ErrnoException const& e) {
    KNI_TRACE(0, "resync failed, retrying: " << e.what());
    FLIKKER(0, "resync failed, retrying: %s", e.message());
  }
}

void ResyncHelperSm::handleCleanupTimeout() {
  KNI_TRACE(8, "void KernelNetworkInfo::ResyncHelperSm::handleCleanupTimeout()");
  KEL_ASSERT(initialized());
  if (!dozi_) return;
  Kel::Keep const keep(dozi_);
  // Continues a sweep that stopped at its burst limit. The Manager keeps the resume point, and
  // sweepStoredEntries schedules a further turn if the limit is reached again.
  dozi_->doCleanupOldState();
}

// PeriodicResyncSm

Kel::Ptr<PeriodicResyncSm> PeriodicResyncSm::PeriodicResyncSmIs(Kel::Ptr<Kel::Clock const> const& clock,
                                                                Manager* dozi) {
  // The constructor has already set the first deadline a full period ahead, so switching the
  // notifications on does not cause an immediate resync.
  Kel::Ptr<PeriodicResyncSm> sm = new PeriodicResyncSm(clock, dozi);
  sm->hasNotificationActiveIs(true);
  return sm;
}

// As in ResyncHelperSm, a null clock is accepted and leaves the object without a timer; the
// scheduling calls then do nothing.
PeriodicResyncSm::PeriodicResyncSm(Kel::Ptr<Kel::Clock const> const& clock, Manager* dozi) : dozi_(dozi) {
  if (clock) clock_ = new KelClock(clock, this, &PeriodicResyncSm::handlePeriodicResyncTimeout);
  handleInitialized();
}

PeriodicResyncSm::~PeriodicResyncSm() { reactorDel(clock_); }

Kel::Ptr<Kel::Clock const> PeriodicResyncSm::periodicResyncClock() const noexcept { return clockOf(clock_); }
Kel::Seconds PeriodicResyncSm::periodicResyncClockTimeMin() const noexcept {
  return clock_ ? clock_->timeMin() : parked;
}

void PeriodicResyncSm::hasNotificationActiveIs(bool active) {
  if (clock_) clock_->hasNotificationActiveIs(active);
}
void PeriodicResyncSm::kelDoZombieReactors(bool zombie) {
  if (clock_) clock_->zombieIs(zombie);
}

void PeriodicResyncSm::handleInitialized() {
  KNI_TRACE(8, "void KernelNetworkInfo::PeriodicResyncSm::handleInitialized()");
  // The first period starts at construction. The Manager creates this object before its first
  // dump, so the time the dump takes counts towards the period.
  if (clock_) clock_->timeMinIs(Kel::now() + periodicResyncTime_);
}

void PeriodicResyncSm::handlePeriodicResyncTimeout() {
  KNI_TRACE(8, "void KernelNetworkInfo::PeriodicResyncSm::handlePeriodicResyncTimeout()");
  // A resync under way will bring the mirror up to date by itself; scheduling another one here
  // would make doResync throw its partial result away.
  if (dozi_ && !dozi_->resyncInProgress()) {
    ResyncHelperSm* const helper = dozi_->resyncHelperSm().ptr();
    // Infinity is above DBL_MAX and a real deadline such as 1000.0 is not, so this holds only when
    // nothing is scheduled. Calling doScheduleResync over a pending deadline would push that
    // resync further back.
    if (helper && helper->resyncClockTimeMin() > DBL_MAX) helper->doScheduleResync();
  }
  // The period runs from this expiry, whatever happened to the resync.
  if (clock_) clock_->timeMinIs(Kel::now() + periodicResyncTime_);
}

// Manager: its reactors

class Manager::KelNetlinkFd : public Kel::FileDescriptor::Notifiee {
 public:
  // Turns readability of the descriptor into handleNetlinkFdReadable, which works for a limited
  // time per call so that the event loop gets its turn again.
  KelNetlinkFd(Kel::Ptr<Kel::FileDescriptor> const& fd, Manager* manager)
      : Kel::FileDescriptor::Notifiee(fd), manager_(manager) {}
  void managerIs(Manager* manager) noexcept { manager_ = manager; }
  // A handler may drop the last outside reference to the Manager.
  void onReadableCount() override {
    if (!manager_ || manager_->references() == 0) return;
    Kel::Keep const keep(manager_);
    manager_->handleNetlinkFdReadable();
  }

 private:
  Manager* manager_;  // plain back pointer, cleared by the Manager's destructor
};

// Watches the shared caps and wake-up counters. Inactive until the factory returns; retired,
// and its back pointer cleared, by the Manager's teardown.
class Manager::KelArpNeighborSharedData : public ArpNeighborSharedData::Notifiee {
 public:
  KelArpNeighborSharedData(Kel::Ptr<ArpNeighborSharedData> const& data, Manager* manager)
      : ArpNeighborSharedData::Notifiee(data.ptr()), manager_(manager) {}
  Manager* manager() const noexcept { return manager_; }
  void managerIs(Manager* manager) noexcept { manager_ = manager; }

  void onMaxArpEntriesInNeighborDirByDeviceName() override {
    run(&Manager::handleMaxArpEntriesInNeighborDirByDeviceNameChange);
  }
  // Shares the handler of the ARP cap: it reads both caps itself, and the resync it starts covers
  // both families.
  void onMaxIp6NeighborEntriesInNeighborDirByDeviceName() override {
    run(&Manager::handleMaxArpEntriesInNeighborDirByDeviceNameChange);
  }
  void onMaybeDoProcessArpRetryList() override { run(&Manager::handleMaybeDoProcessArpRetryList); }
  void onMaybeDoProcessIp6NeighborRetryList() override { run(&Manager::handleMaybeDoProcessIp6NeighborRetryList); }

 private:
  // Pointed at another shared entity: the room it offers first, then its caps.
  void onNotifier() override {
    run(&Manager::handleMaybeDoProcessArpRetryList);
    run(&Manager::handleMaybeDoProcessIp6NeighborRetryList);
    run(&Manager::handleMaxArpEntriesInNeighborDirByDeviceNameChange);
  }
  // A handler may drop the last outside reference to the Manager, or retire this reactor.
  void run(void (Manager::*handler)()) {
    // Tested afresh for each of the handlers that onNotifier runs: the first may retire this
    // reactor or clear its Manager, and the remaining ones must then do nothing.
    if (zombie() || !manager_ || manager_->references() == 0) return;
    Kel::Keep const keep(manager_);
    (manager_->*handler)();
  }

  Manager* manager_;  // plain back pointer, cleared by the Manager's teardown
};

// Manager: life cycle

Manager::Ptr Manager::ManagerIs(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<Root> const& root,
                                Kel::Ptr<Arp::NeighborDir> const& neighborDir,
                                Kel::Ptr<ArpNeighborSharedData> const& sharedData,
                                Orvan::NamespaceName const& netNs) {
  // Start-up runs once the Manager is held: its handlers may hold it in turn. A start-up that
  // throws drops it here, and the destructor closes what was opened and retires the reactors.
  Ptr m = new Manager(config, root, neighborDir, sharedData, netNs);
  m->handleInitialized();
  // Comes after start-up so that changes of the shared caps during the first dump do not start a
  // resync in the middle of it.
  m->hasNotificationActiveIs(true);
  return m;
}

Manager::Ptr managerFactory(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<Root> const& root,
                            Kel::Ptr<Arp::NeighborDir> const& neighborDir,
                            Kel::Ptr<ArpNeighborSharedData> const& sharedData, Orvan::NamespaceName netNs) {
  return Manager::ManagerIs(config, root, neighborDir, sharedData, netNs);
}

Manager::Manager(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<Root> const& root,
                 Kel::Ptr<Arp::NeighborDir> const& neighborDir, Kel::Ptr<ArpNeighborSharedData> const& sharedData,
                 Orvan::NamespaceName const& netNs)
    : config_(config),
      root_(root),
      neighborDir_(neighborDir),
      sharedData_(sharedData),
      netNs_(netNs),
      recvSize_(Orvan::NetlinkReader::recvBufferBytes) {
  // The reactor receives `this` while nobody holds the Manager yet, so it is made inactive;
  // ManagerIs activates it once start-up is over.
  if (sharedData_) {
    kelArpNeighborSharedData_ = new KelArpNeighborSharedData(sharedData_, this);
    kelArpNeighborSharedData_->hasNotificationActiveIs(false);
  }
}

Manager::~Manager() {
  // Runs first because giving back the shared counts needs sharedData_ and this Manager's own
  // counters intact. It also closes both sockets, so netlinkFdDel below finds no descriptor left
  // to close.
  handleDestruction();
  kelDoZombieReactors(true);
  // The reactor may outlive the Manager in another holder's hands. handleDestruction clears this
  // pointer too, but returns before that point when there is no shared entity.
  if (kelArpNeighborSharedData_) kelArpNeighborSharedData_->managerIs(nullptr);
  kelArpNeighborSharedData_ = nullptr;
  netlinkFdDel();
  resyncHelperSmDel();
  periodicResyncSmDel();
}

void Manager::handleInitialized() {
  KNI_TRACE(8, "void KernelNetworkInfo::Manager::handleInitialized()");
  initializedIs(true);
  // secure_getenv yields null in a process running with raised privileges, so the switch has no
  // effect there. When set, handleDatagram counts every message as coming from an interrupted dump
  // and still processes it as usual.
  if (char const* dumpIntr = ::secure_getenv("DOZI_DUMP_INTR")) {
    KNI_TRACE(3, "Testing NLM_F_DUMP_INTR handling by pretending message reception. "
                     << "dumpIntrEnvVar=" << dumpIntr);
    pretendInterruptedIs(true);
  }
  struct sysinfo info {};
  // The size has to be known before doInitializeNetlinkSocket, which applies it to both sockets.
  if (::sysinfo(&info) != 0) {
    KNI_TRACE_RING(2, "Warning: Failed to obtain sysinfo, using default receive buffer");
    recvBufferSizeIs(recvBufferSizeDefault);
  } else {
    recvBufferSizeIs(recvBufferSizeForRam(info.totalram, info.mem_unit));
  }
  Kel::Ptr<Kel::Clock const> const clock = Kel::activityManager()->clock();
  if (neighborDir_) {
    // With a directory to fill, neighbours join the event groups and the dump stages from the
    // start. Without one neither they nor the periodic resync are set up here.
    neighborInfo_ = true;  // directly: no resync
    periodicResyncSmIs(clock, this);
  }
  // Both retry directories must exist before the first dump: doAddEntry drops a neighbour when its
  // family has none, even if there is still room under the cap.
  neighborDirByDeviceNamePendingIs(new Arp::NeighborDir("arpRetryNd"));
  ip6NeighborDirByDeviceNamePendingIs(new Arp::NeighborDir("ip6NeighRetryNd"));
  KEL_ASSERT_TEXT(root_, "root()");
  // The first dump runs no sweep, so an interface already in the root would not be compared with
  // the kernel until a later resync. The root has to be handed over empty.
  KEL_ASSERT_TEXT(root_->interfaces() == 0, "root()->interfaces() == 0");
  KEL_ASSERT_TEXT(root_->interfaceByNames() == 0, "root()->interfaceByNames() == 0");
  // Created before any socket is opened, because a failure during the first dump schedules its
  // retry through this helper.
  resyncHelperSmIs(nullptr, clock, clock, this);
  // Synchronous, so the mirror is filled when the factory returns, provided the namespace could be
  // entered and the dump went through.
  doInitializeNetlinkSocket(true, true);
  // No descriptor means that the namespace could not be entered or that the dump was given up. If
  // a retry was scheduled already, this call merely moves its deadline.
  if (readDescriptor() == -1) doTriggerResync();
}

U32 recvBufferSizeForRam(U64 totalRam, U32 memUnit) noexcept {
  // The shift drops the fraction. A machine that reports 15.6 GiB gives 15, which is above 14, and
  // gets 4194304 bytes; 7.7 GiB gives 7 and 2097152 bytes; 3.9 GiB gives 3 and the default. The
  // multiplication is done in 64 bits because totalRam counts units of memUnit bytes.
  U64 const gib = (totalRam * memUnit) >> 30;
  if (gib > 14) return 4194304;
  if (gib > 6) return 2097152;
  return recvBufferSizeDefault;
}

void Manager::handleDestruction() {
  KNI_TRACE(8, "void KernelNetworkInfo::Manager::handleDestruction()" << " netNs " << netNs_);
  FLIKKER(8, "void KernelNetworkInfo::Manager::handleDestruction() netNs %s", netNs_.value());
  // The inner call closes the read socket and hands its number on, so the outer one can tell
  // whether the subscription socket is that same descriptor.
  closeSubscriptionSocket(closeReadSocket());
  if (!sharedData_) return;
  // The counts go back before the wake-ups below: other Managers compare the stored count with the
  // cap, and would see no room if this Manager's entries were still included.
  giveBackSharedCounts();
  // This Manager's own waiting entries were given back already: it must not take a freed place.
  if (kelArpNeighborSharedData_) {
    kelArpNeighborSharedData_->zombieIs(true);
    kelArpNeighborSharedData_->managerIs(nullptr);
  }
  // Offers the freed places to the other Managers on the shared entity. The call does nothing when
  // none of them has entries waiting.
  sharedData_->maybeDoProcessArpRetryListInc(1);
  sharedData_->maybeDoProcessIp6NeighborRetryListInc(1);
}

void Manager::giveBackSharedCounts() {
  ArpNeighborSharedData& shared = *sharedData_;
  FLIKKER(5, "arpEntries# %d arpRetryEntries# %d", shared.neighborDirNumArpEntry(),
          shared.neighborDirNumArpRetryEntry());
  FLIKKER(7, "neighEntries# %d neighRetryEntries# %d", shared.neighborDirNumIp6NeighborEntry(),
          shared.neighborDirNumIp6NeighborRetryEntry());
  // A count below what this Manager gives back stops the process, unless the Manager moved to
  // this entity from another: then the check's text is traced and the count left at 0.
  auto const giveBack = [&](U32 (ArpNeighborSharedData::*count)() const, void (ArpNeighborSharedData::*countIs)(U32),
                            U32 n, char const* check) {
    // Example: with 10 counted and 3 to give back, 7 stay. With 2 counted and 3 to give back, a
    // Manager that has changed its shared entity traces the check and stores 0; one that has not
    // stops at the assertion.
    U32 const held = (shared.*count)();
    if (held < n) {
      KEL_ASSERT_TEXT(movedSharedData_, check);
      KNI_TRACE(0, check);
    }
    (shared.*countIs)(held - std::min(held, n));
  };
  // Waiting entries go back before the stored ones, so a reader who is notified of freed places no
  // longer sees this Manager among those waiting.
  giveBack(&ArpNeighborSharedData::neighborDirNumArpRetryEntry, &ArpNeighborSharedData::neighborDirNumArpRetryEntryIs,
           neighborDirNumArpRetryEntry(),
           "arpNeighborSharedData()->neighborDirNumArpRetryEntry() >= neighborDirNumArpRetryEntry()");
  giveBack(&ArpNeighborSharedData::neighborDirNumIp6NeighborRetryEntry,
           &ArpNeighborSharedData::neighborDirNumIp6NeighborRetryEntryIs, neighborDirNumIp6NeighborRetryEntry(),
           "arpNeighborSharedData()->neighborDirNumIp6NeighborRetryEntry() >= neighborDirNumIp6NeighborRetryEntry()");
  // What this Manager counted, whatever the owner has taken out of the directory since.
  U32 const numArpEntries = numArpEntryHeld_;
  U32 const numIp6NeighborEntries = numIp6NeighborEntryHeld_;
  // Zeroed before the shared counts change. A reactor of that change which looks at the held
  // numbers then finds nothing left to give back a second time.
  numArpEntryHeld_ = numIp6NeighborEntryHeld_ = 0;
  FLIKKER(5, "Decrementing neighborDirNumArpEntry by %d neighborDirNumArpRetryEntry by %d", numArpEntries,
          neighborDirNumArpRetryEntry());
  FLIKKER(7, "Decrementing neighborDirNumIp6NeighborEntry by %d neighborDirNumIp6NeighborRetryEntry by %d",
          numIp6NeighborEntries, neighborDirNumIp6NeighborRetryEntry());
  giveBack(&ArpNeighborSharedData::neighborDirNumArpEntry, &ArpNeighborSharedData::neighborDirNumArpEntryIs,
           numArpEntries, "arpNeighborSharedData()->neighborDirNumArpEntry() >= numArpEntries");
  giveBack(&ArpNeighborSharedData::neighborDirNumIp6NeighborEntry,
           &ArpNeighborSharedData::neighborDirNumIp6NeighborEntryIs, numIp6NeighborEntries,
           "arpNeighborSharedData()->neighborDirNumIp6NeighborEntry() >= numIp6NeighborEntries");
}

void Manager::kelFwkActivityIs(Kel::Ptr<Kel::ActivityConfig> const& config) {
  // The helper is the one part that takes the configuration as well; the periodic state machine
  // was built without one.
  config_ = config;
  if (resyncHelperSm_) resyncHelperSm_->activityConfigIs(config);
}

void Manager::hasNotificationActiveIs(bool active) {
  // Remembered so that reactors made later, in netlinkFdIs and arpNeighborSharedDataIs, start in
  // the same state as those switched here.
  notificationActive_ = active;
  if (kelNetlinkFd_) kelNetlinkFd_->hasNotificationActiveIs(active);
  if (kelArpNeighborSharedData_) kelArpNeighborSharedData_->hasNotificationActiveIs(active);
  if (resyncHelperSm_) resyncHelperSm_->hasNotificationActiveIs(active);
  if (periodicResyncSm_) periodicResyncSm_->hasNotificationActiveIs(active);
}

// Silences or revives the reactors without dropping them, for the destructor and for a framework
// that suspends the object.
void Manager::kelDoZombieReactors(bool zombie) {
  if (kelNetlinkFd_) kelNetlinkFd_->zombieIs(zombie);
  if (kelArpNeighborSharedData_) kelArpNeighborSharedData_->zombieIs(zombie);
  if (resyncHelperSm_) resyncHelperSm_->kelDoZombieReactors(zombie);
  if (periodicResyncSm_) periodicResyncSm_->kelDoZombieReactors(zombie);
}

// Manager: attributes

void Manager::neighborInfoIs(bool b) {
  // A change costs a whole dump, so setting the present value again returns at once. After a real
  // change the resync binds to the new groups, and its sweep takes out entries of a kind that is
  // no longer dumped. The two address switches below work the same way.
  if (neighborInfo_ == b) return;
  neighborInfo_ = b;
  handleInfoChange();
}
void Manager::ipInfoIs(bool b) {
  if (ipInfo_ == b) return;
  ipInfo_ = b;
  handleInfoChange();
}
void Manager::ip6InfoIs(bool b) {
  if (ip6Info_ == b) return;
  ip6Info_ = b;
  handleInfoChange();
}

void Manager::requestDumpStateIs(RequestDumpState s) noexcept {
  requestDumpState_ = s;
  // Ending the sequence also stops waiting for a reply, which is what lets the loop in
  // doRequestDump finish. An NLMSG_DONE that arrives later is ignored because no dump is
  // outstanding.
  if (s == rdsEnd) dumpOutstanding_ = false;
}

Kel::Ptr<Interface> Manager::interfaceDuringSync(U32 ifIndex) const {
  // Null means that the running dump has not reported this index so far; at the time of the sweep
  // it means that the interface is gone.
  Kel::Ptr<Interface> const* p = interfaceDuringSync_.find(ifIndex);
  return p ? *p : nullptr;
}
void Manager::interfaceDuringSyncIs(U32 ifIndex, Kel::Ptr<Interface> const& intf) {
  // Null removes the entry, so the key's presence alone tells that the dump confirmed the index. A
  // stored null would be mistaken for a confirmation by code that tests the key.
  if (!intf) {
    interfaceDuringSync_.erase(ifIndex);
  } else if (Kel::Ptr<Interface>* p = interfaceDuringSync_.find(ifIndex)) {
    *p = intf;
  } else {
    interfaceDuringSync_.insert(ifIndex, intf);
  }
}
Kel::Ptr<Interface> Manager::interfaceDuringSyncDel(U32 ifIndex) {
  Kel::Ptr<Interface> removed;
  interfaceDuringSync_.erase(ifIndex, &removed);
  return removed;
}

U32 Manager::interfaceByNameDuringSync(Kel::String8 const& name) const {
  U32 const* p = interfaceByNameDuringSync_.find(name);
  // Zero stands for an unknown name. It cannot be confused with a real entry because the kernel
  // numbers interfaces from 1.
  return p ? *p : 0;
}
void Manager::interfaceByNameDuringSyncIs(Kel::String8 const& name, U32 ifIndex) {
  if (U32* p = interfaceByNameDuringSync_.find(name))
    *p = ifIndex;
  else
    interfaceByNameDuringSync_.insert(name, ifIndex);
}
U32 Manager::interfaceByNameDuringSyncDel(Kel::String8 const& name) {
  U32 removed = 0;
  interfaceByNameDuringSync_.erase(name, &removed);
  return removed;
}

Kel::Ptr<ResyncHelperSm> Manager::resyncHelperSmIs(Kel::Ptr<Kel::ActivityConfig> const& config,
                                                   Kel::Ptr<Kel::Clock const> const& resyncClock,
                                                   Kel::Ptr<Kel::Clock const> const& cleanupClock, Manager* dozi) {
  // Offering the same clocks and owner keeps the present helper together with its pending
  // deadlines; just the configuration is renewed.
  if (resyncHelperSm_ && resyncHelperSm_->resyncClock() == resyncClock &&
      resyncHelperSm_->cleanupClock() == cleanupClock && resyncHelperSm_->dozi() == dozi) {
    resyncHelperSm_->activityConfigIs(config);
    return resyncHelperSm_;
  }
  // The old helper is retired first, so two helpers do not drive one Manager. Its pending
  // deadlines go with it, as a new helper starts parked.
  resyncHelperSmDel();
  resyncHelperSm_ = ResyncHelperSm::ResyncHelperSmIs(config, resyncClock, cleanupClock, dozi);
  return resyncHelperSm_;
}

Kel::Ptr<ResyncHelperSm> Manager::resyncHelperSmDel() {
  Kel::Ptr<ResyncHelperSm> sm = std::move(resyncHelperSm_);
  if (sm) {
    sm->hasNotificationActiveIs(false);
    // The caller or another holder may keep the helper; its handlers test this pointer and do
    // nothing once it is null.
    sm->doziIs(nullptr);
  }
  return sm;
}

Kel::Ptr<PeriodicResyncSm> Manager::periodicResyncSmIs(Kel::Ptr<Kel::Clock const> const& clock, Manager* dozi) {
  // Keeping the object for unchanged arguments also keeps its running period. A replacement starts
  // a full period from now.
  if (periodicResyncSm_ && periodicResyncSm_->periodicResyncClock() == clock && periodicResyncSm_->dozi() == dozi)
    return periodicResyncSm_;
  periodicResyncSmDel();
  periodicResyncSm_ = PeriodicResyncSm::PeriodicResyncSmIs(clock, dozi);
  return periodicResyncSm_;
}

Kel::Ptr<PeriodicResyncSm> Manager::periodicResyncSmDel() {
  Kel::Ptr<PeriodicResyncSm> sm = std::move(periodicResyncSm_);
  if (sm) {
    sm->hasNotificationActiveIs(false);
    sm->doziIs(nullptr);
  }
  return sm;
}

Kel::Ptr<Kel::FileDescriptor> Manager::netlinkFdIs(Kel::Name const& name) {
  // The name is used for the first creation only. Later calls return the same activity, which
  // survives socket changes because just its descriptor is exchanged.
  if (netlinkFd_) return netlinkFd_;
  netlinkFd_ = new Kel::FileDescriptor(name);
  kelNetlinkFd_ = new KelNetlinkFd(netlinkFd_, this);
  kelNetlinkFd_->hasNotificationActiveIs(notificationActive_);
  // Serves data that is readable already, for which the new reactor might get no event of its own.
  // With no descriptor set yet the call returns at once.
  handleNetlinkFdReadable();
  return netlinkFd_;
}

// The socket read goes with its activity: nobody else would close it.
Kel::Ptr<Kel::FileDescriptor> Manager::netlinkFdDel() {
  Kel::Keep const keep(this);
  // Must come before netlinkFd_ is moved out below: the number of the open socket is kept in that
  // object.
  closeReadSocket();
  if (kelNetlinkFd_) {
    kelNetlinkFd_->zombieIs(true);
    kelNetlinkFd_->managerIs(nullptr);
    kelNetlinkFd_ = nullptr;
  }
  return std::move(netlinkFd_);
}

// Manager: sockets and dump stages

U32 Manager::groups() const noexcept {
  // Links are subscribed to whatever the switches say, since addresses and neighbours are filed
  // under interfaces. With neighbours and IPv4 addresses on, the mask is 0x1 | 0x4 | 0x10 = 0x15.
  return RTMGRP_LINK | (neighborInfo_ ? RTMGRP_NEIGH : 0) | (ipInfo_ ? RTMGRP_IPV4_IFADDR : 0) |
         (ip6Info_ ? RTMGRP_IPV6_IFADDR : 0);
}

// The descriptor closed, or -1.
int Manager::closeReadSocket() {
  int const fd = readDescriptor();
  if (fd == -1) return -1;
  // The event loop lets go of the number before it is closed. In the other order the loop could
  // watch a number that another open call has received meanwhile.
  netlinkFd_->descriptorIs(-1);
  ::close(fd);
  return fd;
}

// A number equal to the read socket's just closed is that socket: not closed twice.
void Manager::closeSubscriptionSocket(int closedRead) {
  if (netlinkSubscriptionSocket_ == -1) return;
  // closedRead is -1 when there was no read socket, which matches no open descriptor, so the
  // subscription socket is then closed here.
  if (netlinkSubscriptionSocket_ != closedRead) ::close(netlinkSubscriptionSocket_);
  netlinkSubscriptionSocketIs(-1);
}

// Replaces both sockets and starts a dump if asked. The subscription socket is bound before the
// request goes out, so a change the dump no longer shows is queued as an event and applied later.
// When the namespace cannot be entered the method returns normally with the read descriptor at -1,
// which its callers test.
void Manager::doInitializeNetlinkSocket(bool requestDump, bool synchronous) {
  Kel::Keep const keep(this);
  KNI_TRACE(8, "void KernelNetworkInfo::Manager::doInitializeNetlinkSocket(bool, bool)"
                   << " requestDump=" << requestDump << " synchronous=" << synchronous);
  int const old = readDescriptor();
  if (old != -1) KNI_TRACE(3, "closing old netlink socket " << old);
  closeReadSocket();
  // A subscription socket still waiting since a resync trigger goes too, or every such resync
  // would lose a descriptor.
  if (netlinkSubscriptionSocket_ != -1 && netlinkSubscriptionSocket_ != old)
    KNI_TRACE(3, "closing old netlink subscription socket " << netlinkSubscriptionSocket_);
  closeSubscriptionSocket(old);
  dumpOutstanding_ = false;  // its replies went with the socket

  // This socket joins no event group: it receives the replies to its own requests and nothing that
  // other activity in the namespace causes.
  int const dumpFd = Orvan::NetlinkReader::openRouteSocket(netNs_.cStr());
  if (dumpFd < 0) return openingFailed("socket");
  int const subFd = Orvan::NetlinkReader::openRouteSocket(netNs_.cStr());
  if (subFd < 0) {
    // close may overwrite errno, and openingFailed decides by errno whether to retry or throw.
    int const err = errno;
    ::close(dumpFd);
    errno = err;
    return openingFailed("socket 2");
  }
  U32 const mask = groups();
  KNI_TRACE(7, "Binding to groups 0x" << std::hex << mask);
  // A failure here is thrown, not counted as a namespace that is not there yet: the sockets were
  // opened, so the error has another cause.
  if (Orvan::NetlinkReader::bindGroups(subFd, mask) != 0) {
    int const err = errno;
    ::close(dumpFd);
    ::close(subFd);
    throw Kel::ErrnoException(err, "bind");
  }
  // Both receive queues are enlarged before the dump starts. The subscription socket is not read
  // until the dump and the sweep are over, so its queue has to hold everything that happens in
  // between.
  adjustRecvBufSize(dumpFd);
  adjustRecvBufSize(subFd);
  KNI_TRACE(8, "Setting netlinkFd to socket descriptor " << dumpFd);
  // Until the subscription number is stored below, both descriptors belong to this method, so an
  // exception must close them here. The activity is set back to -1 first, to keep a closed number
  // out of the event loop.
  try {
    netlinkFdIs("netlink");
    netlinkFd_->descriptorIs(dumpFd);
    netlinkFd_->nonBlockingIs(true);
  } catch (Kel::Exception const&) {
    netlinkFd_->descriptorIs(-1);
    ::close(dumpFd);
    ::close(subFd);
    throw;
  }
  // Ownership of the second socket passes to the Manager here; from now on closeSubscriptionSocket
  // or doSwitchNetlinkSockets disposes of it.
  netlinkSubscriptionSocketIs(subFd);
  if (requestDump) doRequestDump(synchronous);
}

// The namespace is missing or cannot be entered yet: no socket, and the caller retries.
void Manager::openingFailed(char const* call) {
  int const err = errno;
  // These two errors are counted and the method returns, leaving the descriptor at -1.
  // handleInitialized and doResync take that as the sign to schedule another attempt; any other
  // error goes to the caller.
  if (err == ENOENT) {
    enoentCount_ += 1;
  } else if (err == EINVAL) {
    einvalCount_ += 1;
  } else {
    throw Kel::ErrnoException(err, call);
  }
}

void Manager::adjustRecvBufSize(S32 sock) {
  KNI_TRACE(8, "void KernelNetworkInfo::Manager::adjustRecvBufSize(S32)");
  S32 const before = Orvan::NetlinkReader::rcvBufSize(sock);
  KNI_TRACE(1, "SO_RCVBUF before change: size=" << before);
  FLIKKER(1, "SO_RCVBUF before change: size= %d", before);
  bool refused = false;
  // The wanted size starts from the one chosen by RAM, and the environment may replace it. A value
  // that cannot be converted is reported through `refused`.
  S32 const size = Orvan::NetlinkReader::rcvBufSizeWanted(recvBufferSize_, &refused);
  if (refused) KNI_TRACE_RING(0, "An error occured while converting env DOZI_RCVBUFSIZE");
  KNI_TRACE(1, "requested size of SO_RCVBUFFORCE=" << size);
  FLIKKER(1, "requested size of SO_RCVBUFFORCE= %d", size);
  Orvan::NetlinkReader::rcvBufSizeForce(sock, size);  // refused: the previous size stays, both traced
  // Linux keeps twice the size asked for, so a request of 4194304 can read back as 8388608 here.
  // An unchanged number shows that the request was not accepted.
  S32 const after = Orvan::NetlinkReader::rcvBufSize(sock);
  KNI_TRACE(1, "SO_RCVBUF after change: size=" << after);
  FLIKKER(1, "SO_RCVBUF after change: size= %d", after);
}

void Manager::doRequestDump(bool synchronous) {
  Kel::Keep const keep(this);
  KNI_TRACE(3, "void KernelNetworkInfo::Manager::doRequestDump(bool)");
  // One sequence runs at a time, as dumpSeq_ and the stage can describe only one. Callers first
  // bring an unfinished sequence to its end.
  KEL_ASSERT_TEXT(requestDumpState_ == rdsEnd, "requestDumpState_ == rdsEnd_");
  // Taken now because the sweep at the end of a resync may clear the flag before the replies are
  // all read, and the last line of this method needs to know how the dump began.
  bool const wasResync = resyncInProgress_;
  requestDumpStateIs(rdsStart);
  doRunRequestDumpSm();
  // In this mode the reactor of the descriptor reads the replies, and doServiceNetlinkFd sends the
  // next request after the end of each.
  if (!synchronous) {
    KNI_TRACE(3, "letting activity loop finish request");
    return;
  }
  // Until the last reply; the sweep of a resync may go on in the event loop afterwards.
  for (U32 empty = 0; dumpOutstanding_;) {
    // Compared after the read to tell a quiet socket from one that delivered something, since the
    // service call returns true in both cases.
    U64 const before = datagrams_;
    // False means that a resync was started or triggered while reading. The sockets are then its
    // business, so this method leaves without switching them.
    if (!doServiceNetlinkFdIndefinitely()) return;
    if (datagrams_ != before) {
      empty = 0;
    } else if (++empty == maxEmptyDumpReads) {
      // The kernel queues each part of a dump while the previous one is read: this one is lost.
      KNI_TRACE(0, "Abandoning the dump of sequence " << dumpSeq_ << " after " << empty << " empty reads");
      FLIKKER(0, "Abandoning the dump of sequence %d after %d empty reads", dumpSeq_, empty);
      // Counted over reads in a row without a datagram; any datagram starts the count at zero
      // again. Giving up this way schedules a resync instead of waiting without end.
      abandonDump();
      return;
    }
  }
  // A resync switches the sockets itself at the end of its sweep, which may come several event
  // loop turns later. Switching here as well would fail, because the subscription socket would be
  // gone already.
  if (!wasResync) doSwitchNetlinkSockets();
}

void Manager::abandonDump() {
  // The stage goes back to its end before the resync is scheduled, so the next doRequestDump finds
  // it idle as its assertion demands.
  requestDumpStateIs(rdsEnd);
  doTriggerResync();
}

void Manager::sendRequest(unsigned short type, RequestDumpState next) {
  // A failed send throws before the number or the stage moves.
  Orvan::sendNetlinkRequest(readDescriptor(), seq_, type);
  // Kept to recognise a refusal of this request. With seq_ at 7 the request carries 7, dumpSeq_
  // becomes 7 and seq_ 8; a later refresh request uses 8, so an error reply to it does not end the
  // dump.
  dumpSeq_ = seq_;
  dumpOutstanding_ = true;
  seqInc(1);
  requestDumpStateIs(next);
}

// Takes one step of the dump sequence: it sends a single request and returns, and the end of that
// reply brings the next call. With addresses off and neighbours on, the first call asks for links,
// the second falls through the address stage and asks for neighbours, and the third sweeps or
// ends. The stage names what may be done next, not what is running.
void Manager::doRunRequestDumpSm() {
  Kel::Keep const keep(this);
  KNI_TRACE(3, "void KernelNetworkInfo::Manager::doRunRequestDumpSm()" << " requestDumpState_=" << requestDumpState_);
  FLIKKER(3, "doRunRequestDumpSm requestDumpState_= %d", U32(requestDumpState_));
  switch (requestDumpState_) {
    case rdsStart:
      KNI_TRACE(3, "Want link information");
      // Links come first: neighbours of an unknown interface are dropped, and a shadow interface
      // made for an address would be replaced by that of a later link message.
      sendRequest(RTM_GETLINK, rdsCouldSendIpRequest);
      break;
    case rdsCouldSendIpRequest:
      // One request serves both address families. handleAddrMessage filters out the family that is
      // switched off.
      if (ipInfo_ || ip6Info_) {
        KNI_TRACE(3, "Want ip information");
        sendRequest(RTM_GETADDR, rdsCouldSendNeighborRequest);
        break;
      }
      [[fallthrough]];
    case rdsCouldSendNeighborRequest:
      if (neighborInfo_) {
        KNI_TRACE(3, "Want neighbor information");
        sendRequest(RTM_GETNEIGH, rdsCouldCleanup);
        break;
      }
      [[fallthrough]];
    case rdsCouldCleanup:
      if (resyncInProgress_) {
        // The stage is set explicitly because control may have fallen through from an earlier one,
        // and doCleanupOldState asserts this value when it finishes.
        requestDumpStateIs(rdsCouldCleanup);
        doCleanupOldState();
      } else {
        // A first dump has nothing old to remove, so the sequence simply ends and doRequestDump
        // switches the sockets.
        requestDumpStateIs(rdsEnd);
      }
      break;
    case rdsEnd:
      KEL_ASSERT_TEXT(false, "Unexpectedly arrived in end state");
      break;
  }
  KNI_TRACE(3, "doRunRequestDumpSm" << " new requestDumpState_=" << requestDumpState_);
  FLIKKER(3, "doRunRequestDumpSm new requestDumpState_= %d", U32(requestDumpState_));
}

void Manager::doSwitchNetlinkSockets() {
  KNI_TRACE(8, "void KernelNetworkInfo::Manager::doSwitchNetlinkSockets()");
  KEL_ASSERT_TEXT(netlinkFd_, "netlinkFd()");
  int const sd = netlinkFd_->descriptor();
  int const sd2 = netlinkSubscriptionSocket_;
  // Both sockets must be open and different. Installing the same number and then closing it would
  // leave the event loop on a closed descriptor.
  KEL_ASSERT_TEXT((sd != -1) && (sd2 != -1), "( sd != -1 ) && ( sd2 != -1 )");
  KEL_ASSERT_TEXT(sd != sd2, "sd != sd2");
  KNI_TRACE(7, "Switching netlinkFd to socket descriptor " << sd2);
  FLIKKER(7, "Switching netlinkFd to socket descriptor %d", sd2);
  // The new socket is installed before the old one is closed, so the activity does not hold a
  // closed number in between. Reading then starts with the events that have queued since the
  // subscription was bound.
  netlinkFd_->descriptorIs(sd2);
  netlinkFd_->nonBlockingIs(true);
  KNI_TRACE(7, "Closing previous netlinkFd " << sd);
  FLIKKER(7, "Closing previous netlinkFd %d", sd);
  ::close(sd);
  // The read activity owns the descriptor now; leaving the number here would get it closed twice
  // later.
  netlinkSubscriptionSocketIs(-1);
}

// Manager: receive loop

bool Manager::doServiceNetlinkFdOnce() {
  KNI_TRACE(8, "bool KernelNetworkInfo::Manager::doServiceNetlinkFdOnce()");
  // A limit of zero reads one datagram: the deadline test lets the first pass through and stops
  // before the second.
  return doServiceNetlinkFd(0.0);
}

bool Manager::doServiceNetlinkFdIndefinitely() {
  KNI_TRACE(8, "bool KernelNetworkInfo::Manager::doServiceNetlinkFdIndefinitely()");
  // No time limit, but not a blocking wait: the call returns once the socket has nothing more to
  // read.
  return doServiceNetlinkFd(Kel::infinity);
}

void Manager::handleNetlinkFdReadable() {
  Kel::Keep const keep(this);
  KNI_TRACE(8, "void KernelNetworkInfo::Manager::handleNetlinkFdReadable()");
  // A readiness event may still arrive after the activity was removed or its socket closed for a
  // resync; both cases are normal and end here.
  if (!netlinkFd_) {
    KNI_TRACE(9, "fd was deleted");
    return;
  }
  if (netlinkFd_->descriptor() < 0) {
    KNI_TRACE(9, "No valid fd yet");
    return;
  }
  // The result is ignored: false tells that a resync took over, and that resync has its own
  // schedule.
  doServiceNetlinkFd(serviceNetlinkFdMaxProcessTime);
}

bool Manager::resyncStartedSince(ResyncMark const& mark) const noexcept {
  // Two signs are needed. doResync raises the attempt number, which shows even if the new socket
  // receives the old descriptor's number; doTriggerResync does not, but it closes the socket, so
  // the descriptor becomes -1.
  return resyncAttempts_ != mark.attempts || readDescriptor() != mark.descriptor;
}

// Reads datagrams until the socket is empty or the time is up, then sends the next dump request if
// a dump ended meanwhile. False means that a resync was started or triggered in this call, so the
// caller must not go on with the sockets or the dump stage it knew.
bool Manager::doServiceNetlinkFd(Kel::Seconds const& maxProcessTime) {
  Kel::Keep const keep(this);
  KNI_TRACE(8, "bool KernelNetworkInfo::Manager::doServiceNetlinkFd(const Seconds&)"
                   << " maxProcessTime=" << maxProcessTime);
  KEL_ASSERT_TEXT(netlinkFd_, "netlinkFd()");
  KEL_ASSERT_TEXT(netlinkFd_->descriptor() >= 0, "netlinkFd()->descriptor() >= 0");
  U32 const origDoneCount = doneCount_;
  ResyncMark const mark = resyncMark();
  // Written so that infinity counts as unlimited. The clock is then not read again for each
  // datagram.
  bool const unlimited = !(maxProcessTime < Kel::infinity);
  double const deadline = Kel::now() + maxProcessTime;
  // Sized once per call. When an oversized datagram raises recvSize_ below, the call returns, and
  // the next one allocates the larger buffer.
  Orvan::NetlinkReader::RecvBuffer buf(recvSize_);
  // The deadline is tested between datagrams only: one received is handled whole.
  for (bool first = true;; first = false) {
    // With a limit of 0 the deadline has passed at the first test already, hence the exception for
    // the first pass. Stopping here leaves the unread data in the socket for the next readiness
    // event.
    if (!unlimited && !(deadline > Kel::now()) && !(first && maxProcessTime == 0)) {
      serviceNetlinkFdYieldCountInc(1);
      break;
    }
    int const fd = netlinkFd_->descriptor();
    bool fromKernel = true;
    // The read does not wait even during a synchronous dump. An empty socket shows up as EAGAIN,
    // and doRequestDump counts such calls to notice a dump that has stalled.
    ssize_t const got = Orvan::NetlinkReader::receive(fd, buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT, &fromKernel);
    if (!fromKernel) [[unlikely]] {
      KNI_TRACE_RING(0, "Dropped a netlink datagram not sent by the kernel");
      continue;
    }
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        KNI_TRACE(9, "No more data to read");
        break;
      }
      if (errno == ENOBUFS) {
        // The kernel had more to deliver than the queue could hold and has dropped messages.
        // Nobody can tell which, so the mirror is rebuilt from a dump.
        KNI_TRACE_RING(0, "recovering from ENOBUFS");
        enobufsInc(1);
        doTriggerResync();
        return false;
      }
      // Thrown, it would leave the socket in the loop, perhaps ready for ever; a fresh socket
      // and a dump repair whatever the failure cost.
      int const err = errno;
      recvErrorsInc(1);
      KNI_TRACE(0, "recv failed, resyncing: " << std::strerror(err));
      FLIKKER(0, "recv failed, resyncing: %s", std::strerror(err));
      doTriggerResync();
      return false;
    }
    // Counted before the messages are looked at, so doRequestDump sees progress even for a
    // datagram whose processing is skipped.
    ++datagrams_;
    size_t const len = size_t(got);  // the whole datagram, even when cut to the buffer
    KNI_TRACE(8, "Got " << std::min(len, buf.size()) << " bytes from netlink fd=" << fd);
    if (skipNetlinkMessageProcessing_) {
      KNI_TRACE(3, "Skipping processing of netlink message");
      continue;
    }
    if (len > buf.size()) {
      // Its messages were cut off: start over, into a buffer that holds such a datagram.
      KNI_TRACE(0, "Dropped a netlink datagram of " << len << " bytes, more than the receive buffer's "
                                                    << buf.size());
      FLIKKER(0, "Dropped a netlink datagram of %d bytes, more than the receive buffer's %d", U32(len),
              U32(buf.size()));
      // The larger size is kept for later calls. Without it the dump started by the resync would
      // run into the same datagram and be dropped again.
      recvSize_ = Orvan::NetlinkReader::recvSizeFor(len);
      doTriggerResync();
      return false;
    }
    // False comes from a resync begun by a handler. Nothing more is read, because the descriptor
    // in use may be closed or belong to the new dump.
    if (!handleDatagram(buf.data(), len, mark)) return false;
  }
  // The next request is sent after the loop and not from the handler of NLMSG_DONE, so the rest of
  // the current turn is over before the stage moves. It also runs when the loop ended on its time
  // limit.
  if (doneCount_ == origDoneCount) return true;
  // Only the end of the dump outstanding is counted, so this advances once.
  doRunRequestDumpSm();
  return true;
}

namespace {

// Out of the loop, which keeps its message pointer in a register.
void traceMessage(nlmsghdr const* msg) {
  KNI_TRACE(9, "Netlink message:" << std::hex << " seq: " << msg->nlmsg_seq << " len: 0x" << msg->nlmsg_len
                                  << " type: 0x" << msg->nlmsg_type << " flags: 0x" << msg->nlmsg_flags);
}

}  // namespace

bool Manager::handleDatagram(char* data, size_t len, ResyncMark const& mark) {
  // The walk keeps the position and the bytes left; front gives null when no further whole message
  // fits, which ends the loop below.
  Orvan::NetlinkReader::MsgWalk walk(data, len);
  // Read once a datagram: the loop is the hot path of a dump.
  bool const traceEach = trace.enabled(9);
  bool const pretend = pretendInterrupted_;
  while (nlmsghdr* const msg = walk.front()) {
    if (traceEach) traceMessage(msg);
    // Counted only: the events queued meanwhile repair what an interrupted dump got wrong.
    if ((msg->nlmsg_flags & NLM_F_DUMP_INTR) || pretend) {
      KNI_TRACE(0, "NLM_F_DUMP_INTR");
      FLIKKER(0, "received NLM_F_DUMP_INTR");
      edumpintrsInc(1);
    }
    // A message dropped unread (most of a dump of bridge entries) changed nothing.
    bool handled = true;
    // Types below NLMSG_MIN_TYPE (16) belong to netlink itself, such as the end of a dump;
    // rtnetlink's own messages lie above.
    if (msg->nlmsg_type >= NLMSG_MIN_TYPE) [[likely]] {
      handled = dispatchMessage(msg);
    } else if (handleControlMessage(msg)) {
      walk.pop();  // the end of the dump: what follows it is no message of it
      break;
    }
    // A resync started or triggered meanwhile owns the sockets and the stages now.
    if (handled && resyncStartedSince(mark)) {
      // Reached after an ordinary message whose reactors began a resync and also after an
      // NLMSG_ERROR that gave up the dump, since `handled` stays true for control messages. The
      // rest of the datagram is older than the coming dump and is dropped.
      if (readDescriptor() < 0)
        KNI_TRACE(3, "netlink descriptor was unset");
      else
        KNI_TRACE(3, "a resync started while a message was handled");
      return false;
    }
    walk.pop();
  }
  // A copy for the trace: a walk captured by the trace would live in memory all through the loop.
  if (size_t const left = walk.left(); left != 0) {
    // Bytes left over mean that a length in the datagram did not fit it. The messages before that
    // point were applied and stay so.
    FLIKKER(1, "Failed to parse %d bytes of netlink message!", U32(left));
    KNI_TRACE(1, "Failed to parse " << left << " bytes of netlink message!");
  }
  return true;
}

// True for the end of the dump outstanding, which is counted.
bool Manager::handleControlMessage(nlmsghdr* msg) {
  switch (msg->nlmsg_type) {
    case NLMSG_DONE:
      KNI_TRACE(8, "NLMSG_DONE");
      if (dumpOutstanding_) {
        // doServiceNetlinkFd compares this count with the one at its start to learn that the next
        // request may go out.
        doneCountInc(1);
        dumpOutstanding_ = false;
        return true;
      }
      // The end of no dump of ours (none outstanding, or its end came already).
      KNI_TRACE(1, "Ignoring NLMSG_DONE while no dump is outstanding");
      return false;
    case NLMSG_ERROR: {
      KNI_TRACE(1, "NLMSG_ERROR");
      S32 code = 0;
      // The code is read just for the trace. Which request failed is decided by the sequence
      // number below, so a message too short to hold a code still ends its dump.
      if (Orvan::NetlinkReader::errorCode(msg, &code)) KNI_TRACE(8, "error=" << code);
      // The dump itself was refused: no end will come, and a resync must not sweep on a part.
      if (dumpOutstanding_ && msg->nlmsg_seq == dumpSeq_) {
        KNI_TRACE(1, "NLMSG_ERROR ends the dump of sequence " << dumpSeq_);
        FLIKKER(1, "NLMSG_ERROR ends the dump of sequence %d", dumpSeq_);
        // Closes the read socket, which handleDatagram then notices through the changed
        // descriptor.
        abandonDump();
      }
      return false;
    }
    case NLMSG_NOOP:
      KNI_TRACE(8, "NLMSG_NOOP");
      return false;
    default:
      // Other control types have no handler; the dispatcher traces them as unrecognised and
      // changes nothing.
      handleNetlinkMessage(msg);
      return false;
  }
}

// Manager: messages. The handlers of links, addresses and neighbours read the message's
// payload themselves: the walk guarantees only a whole header and a length within the datagram.

void Manager::handleNetlinkMessage(nlmsghdr* const& msg) {
  // The receive loop holds the Manager already and calls dispatchMessage directly; this entry
  // takes its own hold because it can be called from elsewhere.
  Kel::Keep const keep(this);
  dispatchMessage(msg);
}

// handleNetlinkMessage, inlined into the receive loop.
__attribute__((always_inline)) inline bool Manager::dispatchMessage(nlmsghdr* msg) {
  KNI_TRACE(8, "void KernelNetworkInfo::Manager::handleNetlinkMessage(nlmsghdr* const&)");
  // The result says whether the message may have changed the mirror. After false the receive loop
  // skips the test for a resync, which matters when thousands of ignored entries pass.
  switch (msg->nlmsg_type) {
    // Neighbours outnumber every other message of a dump.
    [[likely]] case RTM_NEWNEIGH:
    case RTM_DELNEIGH:
      return neighborMessage(msg);
    case RTM_NEWLINK:
      handleNewLinkMessage(msg);
      return true;
    case RTM_DELLINK:
      handleDelLinkMessage(msg);
      return true;
    case RTM_NEWADDR:
    case RTM_DELADDR:
      handleAddrMessage(msg);
      return true;
    default:
      KNI_TRACE(1, "Unrecognized netlink message type " << msg->nlmsg_type);
      return false;
  }
}

// Manager: link and address messages. Any root process may write to the socket (no sender is
// checked), so these bytes are hostile like the kernel's own: every length is checked against
// the message, and nothing a message holds stops the process.

namespace {

// The fixed header after the netlink header; null, traced, when the message cannot hold it.
template <class Header>
Header const* fixedHeader(nlmsghdr* msg, char const* what) {
  // The least lengths are 16 + 16 = 32 bytes for a link, 16 + 8 = 24 for an address and 16 + 12 =
  // 28 for a neighbour. The pointer leads into the receive buffer and is valid as long as the
  // datagram is being handled.
  if (msg->nlmsg_len >= NLMSG_LENGTH(sizeof(Header))) return static_cast<Header const*>(NLMSG_DATA(msg));
  KNI_TRACE(1, "Ignoring " << what << " message of " << msg->nlmsg_len << " bytes, shorter than its header");
  return nullptr;
}

// f(rta) for each attribute after the fixed header, walked as RTA_OK and RTA_NEXT do: the walk
// ends silently at the first attribute that does not fit the rest of the message, or when f
// returns false. The caller checked that the message holds the header.
template <class Header, class F>
void forEachAttribute(nlmsghdr* msg, F&& f) {
  static_assert(NLMSG_ALIGN(sizeof(Header)) == sizeof(Header));  // the attributes follow at once
  // Signed on purpose of the macros: RTA_NEXT subtracts the padded length, so a last attribute of
  // 5 bytes with 5 left gives 5 - 8 = -3, and RTA_OK then ends the walk. An unsigned value would
  // wrap to a huge rest.
  int left = int(msg->nlmsg_len - NLMSG_LENGTH(sizeof(Header)));
  auto* rta = reinterpret_cast<rtattr*>(static_cast<char*>(NLMSG_DATA(msg)) + sizeof(Header));
  for (; RTA_OK(rta, left); rta = RTA_NEXT(rta, left)) {
    KNI_TRACE(9, "rtattr:" << std::hex << " len: 0x" << rta->rta_len << " type: 0x" << rta->rta_type);
    if (!f(rta)) return;
  }
}

// A payload too short for what its type carries is not read.
void traceShort(rtattr const* rta, char const* name, int level) {
  KNI_TRACE(level, name << " of " << RTA_PAYLOAD(rta) << " bytes is too short, not read");
}
template <class Addr>
bool readAddr(rtattr* rta, Addr* a) {
  // A longer payload is accepted. Just a short one is refused, since reading it would run past the
  // attribute into its neighbour.
  if (RTA_PAYLOAD(rta) < Addr::size) return false;
  Orvan::getRtaAddr(rta, a);
  return true;
}
template <class Number>
bool readNumber(rtattr const* rta, Number* n) {
  if (RTA_PAYLOAD(rta) < sizeof *n) return false;
  // Copied rather than read through a cast pointer, so neither the alignment of the attribute nor
  // the type of the buffer matters.
  std::memcpy(n, RTA_DATA(rta), sizeof *n);
  return true;
}
// A text attribute: up to its first NUL, never past the attribute.
std::string_view textOf(rtattr const* rta) {
  char const* const p = static_cast<char const*>(RTA_DATA(rta));
  // The kernel ends names with a NUL, but the attribute's own length bounds the search, so a text
  // without one stops at the end of its payload.
  return {p, ::strnlen(p, RTA_PAYLOAD(rta))};
}

// The link attributes the handler knows, by type.
char const* const linkAttributeNames[] = {
    "IFLA_UNSPEC", "IFLA_ADDRESS",   "IFLA_BROADCAST", "IFLA_IFNAME",    "IFLA_MTU",
    "IFLA_LINK",   "IFLA_QDISC",     "IFLA_STATS",     "IFLA_COST",      "IFLA_PRIORITY",
    "IFLA_MASTER", "IFLA_WIRELESS",  "IFLA_PROTINFO",  "IFLA_TXQLEN",    "IFLA_MAP",
    "IFLA_WEIGHT", "IFLA_OPERSTATE", "IFLA_LINKMODE",  "IFLA_LINKINFO",  "IFLA_NET_NS_PID"};
// The position in the table is the attribute type, so the size must be 19 + 1 = 20. The check
// catches an entry left out, but not two that are swapped.
static_assert(std::size(linkAttributeNames) == IFLA_NET_NS_PID + 1);

// The address attributes, by type.
char const* const addrAttributeNames[] = {"IFA_UNSPEC",    "IFA_ADDRESS", "IFA_LOCAL",     "IFA_LABEL",
                                          "IFA_BROADCAST", "IFA_ANYCAST", "IFA_CACHEINFO", "IFA_MULTICAST"};
// Used without a range test by the IPv6 handler, whose case labels lie within this table.
static_assert(std::size(addrAttributeNames) == IFA_MULTICAST + 1);

// IFLA_IFNAME `name` of interface `intf`: its name and the root's by-name index, and during a
// resync the shadow index. False when the rest of the message must not be applied: another
// index held the name outside a resync (a resync is scheduled), or `moved()`, a resync started
// by a reader's reactor meanwhile, made the message older than the mirror.
template <class Moved>
bool applyIfName(Manager& m, Kel::Ptr<Interface> const& intf, std::string_view text, Moved const& moved) {
  // A copy, because the text points into the receive buffer and the name is stored in the
  // interface and in the index.
  Kel::String8 const name(text);
  KNI_TRACE(8, "IFLA_IFNAME: " << name);
  U32 const ifIndex = intf->ifIndex();
  if (name.empty()) {
    KNI_TRACE(1, "Ignoring an empty IFLA_IFNAME for index " << ifIndex);
    return true;
  }
  Kel::String8 const oldName = intf->ifName();
  KNI_TRACE(8, "oldIfName=" << oldName);
  FLIKKER(8, "IFLA_IFNAME for ifName %s oldIfName was %s", name, oldName);
  Root& root = *m.root();
  if (name != oldName) {
    // An entry of the old name that another interface took since stays its.
    if (!oldName.empty() && root.interfaceByName(oldName) == intf) {
      // The old entry leaves the index before the interface changes its name, so a reader does not
      // find the interface under a name it no longer has.
      root.interfaceByNameDel(oldName);
      if (moved()) return false;
    }
    intf->ifNameIs(name);
    if (moved()) return false;
  }
  // Looked up after the changes above, whose reactors may have altered the index. During a resync
  // a clash is normal, since interfaces may have swapped names while nobody was reading events.
  Kel::Ptr<Interface> const existing = root.interfaceByName(name);
  bool const taken = existing && existing != intf;
  if (taken) {
    // The newest message wins. If index 2 holds "a" and a message gives "a" to index 3, the entry
    // moves to 3. The other interface keeps its old name until its own message or a sweep settles
    // it.
    root.interfaceByNameDel(name);
    if (moved()) return false;
  }
  root.interfaceByNameIs(name, intf);
  if (moved()) return false;
  if (m.resyncInProgress()) {
    // Confirms the name for the by-name sweep, which later compares this index with the live one.
    m.interfaceByNameDuringSyncIs(name, ifIndex);
    return true;
  }
  if (!taken) return true;
  KNI_TRACE(1, "Unexpectedly found the same interface name again"
                   << " ifName='" << name << "'" << " oldIfName='" << oldName << "'" << " ifIndex='" << ifIndex
                   << "'" << " existingInterface.ifIndex='" << existing->ifIndex() << "'");
  FLIKKER(1,
          "Unexpectedly found the same interface name again ifName='%s' oldIfName='%s' ifIndex='%d' "
          "existingInterface.ifIndex='%d'",
          name, oldName, ifIndex, existing->ifIndex());
  // Outside a resync a clash means that the mirror lost track of the interface that held the name,
  // so a new dump is asked for. Returning false also skips the remaining attributes of this
  // message.
  if (m.resyncHelperSm()) m.resyncHelperSm()->doScheduleResync();
  return false;
}

// Both address families: the live interface of the message (made for a new address), null for
// a deletion on an index the root does not hold.
Kel::Ptr<Interface> liveInterfaceOf(Root& root, U32 ifIndex, bool isNew) {
  if (isNew) return root.interfaceIs(ifIndex);
  Kel::Ptr<Interface> intf = root.interface(ifIndex);
  if (!intf) KNI_TRACE_RING(1, "Interface not found, ignoring RTM_DELADDR");
  return intf;
}
// An address stored in, or removed from, an interface, by its family.
void addrPresentIs(Interface& intf, Orvan::IpAddrWithMask const& key, bool present) {
  if (present)
    intf.addrIs(key, true);
  else
    intf.addrDel(key);
}
void addrPresentIs(Interface& intf, Orvan::Ip6AddrWithMask const& key, bool present) {
  if (present)
    intf.addr6Is(key, true);
  else
    intf.addr6Del(key);
}
// During a resync, what the dump confirmed goes to the shadow interface too: made for a new
// address (the live one exists already), none for a deletion without one. No IPv6 flags.
template <class Key>
void shadowAddrPresentIs(Manager& m, U32 ifIndex, Key const& key, bool present) {
  if (!m.resyncInProgress()) return;
  // The shadow mirrors what the kernel has confirmed: a new address is added and a deletion taken
  // back out. Otherwise the sweep would keep an address that was deleted after the dump reported
  // it.
  Kel::Ptr<Interface> shadow = m.interfaceDuringSync(ifIndex);
  if (!shadow && present) {
    shadow = Interface::InterfaceIs(ifIndex);
    m.interfaceDuringSyncIs(ifIndex, shadow);
  }
  if (shadow) addrPresentIs(*shadow, key, present);
}
// What both families share: the message checked, its live interface found (made for a new
// address), then apply(rta, ifa, intf, isNew) for each attribute while it returns true.
// `moved()`: a resync a reader's reactor started meanwhile owns the mirror now.
template <class Moved, class Apply>
void forEachAddrAttribute(Manager& m, nlmsghdr* msg, Moved const& moved, Apply&& apply) {
  ifaddrmsg const* const ifa = fixedHeader<ifaddrmsg>(msg, "an address");
  // The type is checked here as well, because the family handlers can be reached without
  // handleAddrMessage, and a foreign type would be treated as a deletion.
  if (!ifa || (msg->nlmsg_type != RTM_NEWADDR && msg->nlmsg_type != RTM_DELADDR)) return;
  bool const isNew = msg->nlmsg_type == RTM_NEWADDR;
  Kel::Ptr<Interface> const intf = liveInterfaceOf(*m.root(), ifa->ifa_index, isNew);
  if (!intf || moved()) return;
  forEachAttribute<ifaddrmsg>(msg, [&](rtattr* rta) { return apply(rta, *ifa, *intf, isNew); });
}

}  // namespace

void Manager::handleNewLinkMessage(nlmsghdr* const& msg) {
  Kel::Keep const keep(this);
  KNI_TRACE(8, "void KernelNetworkInfo::Manager::handleNewLinkMessage(nlmsghdr* const&)");
  ifinfomsg const* const ifi = fixedHeader<ifinfomsg>(msg, "a link");
  if (!ifi) return;
  KNI_TRACE(8, "RTM_NEWLINK for index " << ifi->ifi_index << " with type " << ifi->ifi_type << ", flags 0x"
                                        << std::hex << ifi->ifi_flags);
  FLIKKER(8, "RTM_NEWLINK for index %d with type %d, flags 0x%x", S32(ifi->ifi_index), U32(ifi->ifi_type),
          U32(ifi->ifi_flags));
  // A reader's reactor may resynchronise the mirror inside any change below: the message is
  // older than that dump, and the rest of it is dropped.
  ResyncMark const mark = resyncMark();
  auto const moved = [&] { return resyncStartedSince(mark); };
  U32 const ifIndex = U32(ifi->ifi_index);
  // The interface enters the root before its index enters the shadow below. handleDelLinkMessage
  // asserts this order: an index unknown to the root must not be in the shadow.
  Kel::Ptr<Interface> const intf = root_->interfaceIs(ifIndex);
  if (moved()) return;
  intf->flagsIs(ifi->ifi_flags);
  if (moved()) return;
  // An empty interface is enough: the sweep looks at whether the index is there and at the
  // addresses that the address handlers add to it. Flags, MTU and hardware address are written to
  // the live interface alone.
  if (resyncInProgress_) interfaceDuringSyncIs(ifIndex, Interface::InterfaceIs(ifIndex));
  forEachAttribute<ifinfomsg>(msg, [&](rtattr* rta) {
    U16 const type = rta->rta_type;  // unmasked: a flagged type is no type of ours
    // Null for types beyond the table. The cases below that use the name without a test have types
    // within it.
    char const* const name = type < std::size(linkAttributeNames) ? linkAttributeNames[type] : nullptr;
    switch (type) {
      case IFLA_ADDRESS:
      case IFLA_BROADCAST: {
        // IPv4 tunnels send 4 bytes.
        Orvan::EthAddr mac;
        if (!readAddr(rta, &mac)) {
          traceShort(rta, name, 8);
          break;
        }
        KNI_TRACE(8, name << ": " << mac);
        // The broadcast address is decoded and traced, but not stored.
        if (type == IFLA_ADDRESS) {
          FLIKKER(8, "IFLA_ADDRESS %s", mac.stringValue());
          intf->macAddrIs(mac);
        }
        break;
      }
      case IFLA_IFNAME:
        // False ends the walk over the attributes, so nothing further of this message is applied.
        if (!applyIfName(*this, intf, textOf(rta), moved)) return false;
        break;
      case IFLA_MTU:
      case IFLA_LINK:
      case IFLA_TXQLEN: {
        U32 value = 0;
        if (!readNumber(rta, &value)) {
          traceShort(rta, name, 1);
          break;
        }
        KNI_TRACE(8, name << ": " << value);
        // The three attributes share their 32-bit format; the MTU is the one the mirror keeps.
        if (type == IFLA_MTU) intf->mtuIs(value);
        break;
      }
      case IFLA_OPERSTATE:
      case IFLA_LINKMODE: {
        U8 value = 0;
        if (readNumber(rta, &value))
          KNI_TRACE(8, name << ": " << U32(value));
        else
          traceShort(rta, name, 1);
        break;
      }
      case IFLA_UNSPEC:
        KNI_TRACE(9, name);
        break;
      default:
        if (name)
          KNI_TRACE(8, name);
        else
          KNI_TRACE(1, "Unrecognized attribute");
    }
    // Each attribute may have run reactors, so the walk stops as soon as one of them has begun a
    // resync.
    return !moved();
  });
}

void Manager::handleDelLinkMessage(nlmsghdr* const& msg) {
  Kel::Keep const keep(this);
  KNI_TRACE(8, "void KernelNetworkInfo::Manager::handleDelLinkMessage(nlmsghdr* const&)");
  ifinfomsg const* const ifi = fixedHeader<ifinfomsg>(msg, "a link");
  if (!ifi) return;
  KNI_TRACE(4, "RTM_DELLINK for index " << ifi->ifi_index);
  FLIKKER(4, "RTM_DELLINK for index %d", S32(ifi->ifi_index));
  U32 const ifIndex = U32(ifi->ifi_index);
  Kel::Ptr<Interface> const intf = root_->interface(ifIndex);
  if (!intf) {
    // The handlers make an interface in the root before its index enters the shadow.
    KEL_ASSERT_TEXT(!interfaceDuringSync(ifIndex), "!interfaceDuringSync( ifi->ifi_index )");
    return;
  }
  // Copied before the interface is removed. The neighbour directory and the shadow by-name index
  // are keyed by it and still have to be cleaned below.
  Kel::String8 const name = intf->ifName();
  KNI_TRACE(4, "RTM_DELLINK for ifName " << name);
  FLIKKER(4, "RTM_DELLINK for ifName %s", name);
  ResyncMark const mark = resyncMark();
  // The entry may belong to another interface that has taken the name since, and must then stay.
  if (!name.empty() && root_->interfaceByName(name) == intf) {
    root_->interfaceByNameDel(name);
    if (resyncStartedSince(mark)) return;
  }
  // The name goes first, then the interface and at last its neighbours, with a test after each
  // step. A resync started by a reader has its own shadows, and the rest of this older message
  // must not touch them.
  root_->interfaceDel(ifIndex);
  if (resyncStartedSince(mark)) return;
  linkNeighborsDel(ifi->ifi_index, name);
  if (resyncStartedSince(mark)) return;
  // Taken out of the shadows too. Otherwise the sweep would regard what was filed under this name
  // as confirmed, and would keep waiting neighbours of a link that is gone.
  if (resyncInProgress_) {
    interfaceDuringSyncDel(ifIndex);
    interfaceByNameDuringSyncDel(name);
    linkShadowNeighborsDel(name);
  }
}

void Manager::handleAddrMessage(nlmsghdr* const& msg) {
  Kel::Keep const keep(this);
  KNI_TRACE(8, "void KernelNetworkInfo::Manager::handleAddrMessage(nlmsghdr* const&)");
  ifaddrmsg const* const ifa = fixedHeader<ifaddrmsg>(msg, "an address");
  if (!ifa) return;
  char const* const name = msg->nlmsg_type == RTM_NEWADDR   ? "RTM_NEWADDR"
                           : msg->nlmsg_type == RTM_DELADDR ? "RTM_DELADDR"
                                                            : "UNKNOWN";
  KNI_TRACE(8, name << " for index " << ifa->ifa_index << ", prefixlen " << U32(ifa->ifa_prefixlen) << ", family "
                    << U32(ifa->ifa_family) << ", flags 0x" << std::hex << U32(ifa->ifa_flags));
  FLIKKER(8, "%s for index %d, prefixlen %d, family %d, flags 0x%x", name, U32(ifa->ifa_index),
          U32(ifa->ifa_prefixlen), U32(ifa->ifa_family), U32(ifa->ifa_flags));
  // Only the families mirrored: a dump answers for both, but only their events are followed,
  // and addresses no event updates would be presented as current long after they went.
  if (ifa->ifa_family == AF_INET && ipInfo_)
    handleIpAddrMessage(msg);
  else if (ifa->ifa_family == AF_INET6 && ip6Info_)
    handleIp6AddrMessage(msg);
  else
    KNI_TRACE(8, "Skipping unknown address message");
}

void Manager::handleIpAddrMessage(nlmsghdr* const& msg) {
  Kel::Keep const keep(this);
  ResyncMark const mark = resyncMark();
  auto const moved = [&] { return resyncStartedSince(mark); };
  forEachAddrAttribute(*this, msg, moved, [&](rtattr* rta, ifaddrmsg const& ifa, Interface& intf, bool isNew) {
    Orvan::IpAddr address;
    switch (rta->rta_type) {
      case IFA_LOCAL: {
        // The local end: on a point-to-point link IFA_ADDRESS is the peer's.
        if (!readAddr(rta, &address)) {
          traceShort(rta, "IFA_LOCAL", 1);
          break;
        }
        Orvan::IpAddrWithMask const key(address, ifa.ifa_prefixlen);
        KNI_TRACE(9, "IFA_LOCAL " << key);
        addrPresentIs(intf, key, isNew);
        // Tested between the live and the shadow write: after a new resync has begun, the shadow
        // belongs to its dump, and this older message would confirm an address the new dump may
        // not report.
        if (moved()) return false;
        shadowAddrPresentIs(*this, ifa.ifa_index, key, isNew);
        break;
      }
      case IFA_ADDRESS:
        if (readAddr(rta, &address)) KNI_TRACE(9, "IFA_ADDRESS " << address << "/" << U32(ifa.ifa_prefixlen));
        break;
      case IFA_BROADCAST:
        if (readAddr(rta, &address)) KNI_TRACE(9, "IFA_BROADCAST " << address);
        break;
      case IFA_LABEL:
        KNI_TRACE(9, "IFA_LABEL " << textOf(rta));
        break;
      default:
        KNI_TRACE(1, "Unrecognized attribute");
    }
    return true;
  });
}

void Manager::handleIp6AddrMessage(nlmsghdr* const& msg) {
  Kel::Keep const keep(this);
  ResyncMark const mark = resyncMark();
  auto const moved = [&] { return resyncStartedSince(mark); };
  forEachAddrAttribute(*this, msg, moved, [&](rtattr* rta, ifaddrmsg const& ifa, Interface& intf, bool isNew) {
    U16 const type = rta->rta_type;
    Orvan::Ip6Addr address;
    switch (type) {
      case IFA_ADDRESS:
      case IFA_LOCAL:
      case IFA_BROADCAST:
      case IFA_ANYCAST: {
        if (!readAddr(rta, &address)) {
          traceShort(rta, addrAttributeNames[type], 1);
          break;
        }
        Orvan::Ip6AddrWithMask const key(address, ifa.ifa_prefixlen);
        KNI_TRACE(9, addrAttributeNames[type] << " " << key);
        // Of the four attributes just IFA_ADDRESS is mirrored; the others are decoded for the
        // trace.
        if (type != IFA_ADDRESS) break;
        // The flags go with their address.
        addrPresentIs(intf, key, isNew);
        if (moved()) return false;
        // The address changed first and its flags follow, so a reader notified of a new address
        // may not see its flags yet. They come from the message header and hold 8 bits.
        if (isNew)
          intf.addr6flagsIs(key, ifa.ifa_flags);
        else
          intf.addr6flagsDel(key);
        if (moved()) return false;
        shadowAddrPresentIs(*this, ifa.ifa_index, key, isNew);
        break;
      }
      case IFA_LABEL:
        KNI_TRACE(9, "IFA_LABEL " << textOf(rta));
        break;
      case IFA_CACHEINFO:
      case IFA_MULTICAST:
        KNI_TRACE(9, addrAttributeNames[type]);
        break;
      default:
        KNI_TRACE(1, "Unrecognized attribute");
    }
    return true;
  });
}

// Manager: resynchronisation

void Manager::handleInfoChange() {
  // Changing a switch may make a reader let go of the Manager while the resync is still running,
  // so it is held until the end.
  Kel::Keep const keep(this);
  KNI_TRACE(8, "void KernelNetworkInfo::Manager::handleInfoChange()");
  KEL_ASSERT(initialized());
  // Synchronous, so the setter that was called returns with the mirror already matching the new
  // choice, unless the dump had to be put off.
  doResync(true);
}

void Manager::doTriggerResync() {
  KNI_TRACE(8, "void KernelNetworkInfo::Manager::doTriggerResync()");
  int const fd = readDescriptor();
  if (fd != -1) KNI_TRACE(3, "closing old netlink socket " << fd);
  // Closing the socket does two things: no further event is applied to a mirror known to be wrong,
  // and the changed descriptor tells handlers still on the stack to stop. The subscription socket,
  // if open, is closed when the next attempt opens its sockets.
  closeReadSocket();
  // Without a helper there is no clock to wait on; the mirror then stays as it is until someone
  // calls doResync.
  if (!resyncHelperSm_) return;
  resyncHelperSm_->doScheduleResync();
  // A pending sweep turn of the interrupted resync would switch to a socket nobody reads.
  resyncHelperSm_->doCancelScheduledCleanup();
}

void Manager::doResync(bool synchronous) {
  Kel::Keep const keep(this);
  KNI_TRACE(3, "void KernelNetworkInfo::Manager::doResync(bool)" << " synchronous=" << synchronous);
  if (resyncInProgress_) {
    KNI_TRACE(3, "resyncing when a resync is already in progress");
    // Empties the shadows of the attempt that is cut short. Their entries were confirmed by an
    // older dump and would hide later removals from the new sweep.
    clearResyncState(this);
  } else if (requestDumpState_ != rdsEnd) {
    // A dump sequence cut short outside a resync (ENOBUFS in the first dump) starts over.
    KNI_TRACE(3, "ending unfinished dump in " << requestDumpState_);
    requestDumpStateIs(rdsEnd);
  }
  // Raised before the sockets are replaced. Handlers further up the stack compare this number, and
  // would otherwise take a new socket with a reused number for their own.
  resyncAttemptsIs(resyncAttempts_ + 1);
  // A fresh directory per attempt. Besides holding the confirmed neighbours, its identity tells
  // the sweep whether the notes of an earlier turn belong to this attempt.
  neighborDirByDeviceNameDuringSyncIs(new Arp::NeighborDir("syncNd"));
  FLIKKER(3, " starting resync, resyncAttempts() %d", resyncAttempts_);
  KNI_TRACE(3, "starting resync, resyncAttempts() " << resyncAttempts_);
  // Set before the dump starts, so the very first reply is recorded in the shadows.
  resyncInProgressIs(true);
  if (resyncHelperSm_) {
    // This attempt does what a pending deadline was meant for. A sweep turn left over from the
    // former attempt would run against incomplete shadows and remove live entries.
    resyncHelperSm_->doCancelScheduledResync();
    resyncHelperSm_->doCancelScheduledCleanup();
  }
  // With the variable set, sockets are opened and switched without a dump: events are read at once
  // and the resync stays marked as in progress, with no sweep to finish it.
  char const* const partial = ::secure_getenv("DOZI_DO_PARTIAL_RESYNC");
  if (partial) KNI_TRACE(3, "performing partial resync in doResync. partialResyncEnvVar=" << partial);
  try {
    doInitializeNetlinkSocket(!partial, synchronous);
  } catch (Kel::ErrnoException const&) {
    // The retry is scheduled before the error goes on. handleResyncTimeout turns the error into a
    // trace, while a caller of one of the switches receives it.
    doTriggerResync();  // the mirror must not stay dead: the next attempt is scheduled
    throw;
  }
  // Either the namespace could not be entered, or a synchronous dump was given up. In the second
  // case a retry is pending already and its deadline merely moves.
  if (readDescriptor() == -1) {
    doTriggerResync();
    return;
  }
  if (partial) {
    doSwitchNetlinkSockets();
    KNI_TRACE(3, "returning early from doResync");
  }
}

// Manager: the sweep after a resync

void clearResyncState(Manager::Ptr const& manager) {
  // Leaves resyncInProgress_ alone: doResync sets it right after starting afresh, and
  // doCleanupOldState clears it when the sweep is complete. The live mirror is not touched.
  KNI_TRACE(8, "void KernelNetworkInfo::clearResyncState(KernelNetworkInfo::Manager::Ptr)");
  manager->interfaceDuringSyncDelAll();
  manager->interfaceByNameDuringSyncDelAll();
  manager->neighborDirByDeviceNameDuringSyncIs(nullptr);
  manager->resyncStateIs(ResyncState());
  manager->requestDumpStateIs(Manager::rdsEnd);
}

void Manager::doCleanupOldState() {
  Kel::Keep const keep(this);
  KNI_TRACE(3, "doCleanupOldState: starting: resyncAttempts() " << resyncAttempts_);
  FLIKKER(3, "doCleanupOldState: starting: resyncAttempts() %d", resyncAttempts_);
  KEL_ASSERT_TEXT(resyncInProgress_, "resyncInProgress()");
  // A removal tells the readers, whose reactors may start another resync: it owns the state.
  ResyncMark const mark = resyncMark();
  // A working copy. The sweep changes it as it goes and stores it back only when it stops at the
  // burst limit, so a turn that runs to the end leaves no resume point.
  ResyncState bookmark = resyncState_;
  // Runs one turn of the sweep. Retry lists are swept after the interfaces and before the stored
  // neighbours: removing a stored entry lets a waiting one take its place, and a stale waiting
  // entry would be stored that way.
  if (!sweepInterfaces(mark)) return;
  // The retry lists and the neighbour directory; a sweep that stops the turn early returns.
  if (!sweepRetryLists(mark)) return;
  if (neighborDir_) {
    if (!sweepNeighborDir(bookmark, mark)) return;
    // The note about where the last turn stopped also keeps objects to compare with; a finished
    // sweep has no more use for it.
    sweepStop_ = {};
  }
  retrySwept_ = {};
  linkSwept_ = {};
  if (readDescriptor() == -1) {
    // The resync was triggered again meanwhile: the scheduled one starts afresh.
    KNI_TRACE(3, "doCleanupOldState: no netlink descriptor, the resync is not finished");
    return;
  }
  // Raised once per finished resync, and not per turn, for those who wait for the neighbour
  // directory to be current.
  if (neighborDir_ && sharedData_) sharedData_->resyncCountInc(1);
  // The sweep may be spread over several turns, during which the stage has to stay put. Another
  // value would mean that a dump began without the sweep being given up.
  KEL_ASSERT_TEXT(requestDumpState_ == rdsCouldCleanup, "requestDumpState_ == rdsCouldCleanup_");
  clearResyncState(this);
  // The shadows are cleared first and the flag after them, so from here on the handlers write to
  // the live mirror alone.
  resyncInProgressIs(false);
  FLIKKER(3, "doCleanupOldState: finishing resync, resyncAttempts() %d", resyncAttempts_);
  KNI_TRACE(3, "doCleanupOldState: finishing resync, resyncAttempts() " << resyncAttempts_);
  // The last step: events queued since the subscription was bound are read from now on. Applied
  // before the sweep, an interface that an event added would have been taken for a stale one.
  doSwitchNetlinkSockets();
}

// Manager: neighbour messages and entries, the shared caps, the retry lists and refresh
// requests. The IPv4 and IPv6 paths are one template each over the family's traits.

namespace {

// The usable states: an entry in one of them is stored.
constexpr U16 nudUsable = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT;
// REACHABLE 0x02, STALE 0x04, DELAY 0x08, PROBE 0x10 and PERMANENT 0x80 add up to 0x9E. INCOMPLETE
// 0x01, FAILED 0x20 and NOARP 0x40 stay outside.
static_assert(nudUsable == 0x9E);

// An address's text on the stack, for a ring record's string.
template <class A>
class TextOf {
 public:
  // The view given out below points into this object, so it may be used only while the object
  // exists. The text is not ended by a NUL; its length comes from the end pointer.
  explicit TextOf(A const& a) noexcept : end_(a.textIs(text_)) {}
  std::string_view view() const noexcept { return {text_, size_t(end_ - text_)}; }

 private:
  char text_[A::textBytesMax];
  char const* end_;
};

// The names of the NUD bits set, from 0x01 up, each after a blank.
class NudText {
 public:
  explicit NudText(U16 state) noexcept {
    static constexpr std::string_view names[] = {" NUD_INCOMPLETE", " NUD_REACHABLE", " NUD_STALE",
                                                 " NUD_DELAY",      " NUD_PROBE",     " NUD_FAILED",
                                                 " NUD_NOARP",      " NUD_PERMANENT"};
    // State 0x82 gives " NUD_REACHABLE NUD_PERMANENT". Bits above the eighth have no name and are
    // left out.
    for (unsigned bit = 0; bit < std::size(names); ++bit) {
      if (!(state & (1u << bit))) continue;
      std::memcpy(text_ + len_, names[bit].data(), names[bit].size());
      len_ += names[bit].size();
    }
  }
  std::string_view view() const noexcept { return {text_, len_}; }

 private:
  // The eight names with their blanks take 94 bytes together, so a state with all bits set still
  // fits. A further name must be counted against this size.
  char text_[128];
  size_t len_ = 0;
};

}  // namespace

// What differs between IPv4 and IPv6 neighbours: types, access to the directory, counters and
// texts. The templates below call these members by name, so a member they use must exist in both
// traits structs with a matching meaning.
struct Manager::ArpFamily {
  using Addr = Orvan::IpAddr;
  using Entry = Arp::ArpEntryStatus;
  using Iter = Arp::ArpIntfStatus::ArpEntryColl::Iterator;
  static constexpr bool ip6 = false;
  static constexpr U8 family = AF_INET;
  static constexpr U32 addrBytes = Orvan::IpAddr::size;

  static Entry entry(Addr a, Orvan::EthAddr const& mac, bool isStatic) { return Entry(a, mac, isStatic); }
  static Addr addrOf(Entry const& e) { return e.ipAddr(); }
  static bool isStart(Addr a) { return a != Addr(); }
  static void bookmarkIs(ResyncState& b, Addr a) { b.arpEntryBookmarkIs(a); }
  static void copyTo(Addr a, U8* out) {
    // The value is already in network byte order, which is how NDA_DST carries an address; copying
    // its bytes is enough.
    U32 const nbo = a.valueNbo();
    std::memcpy(out, &nbo, sizeof nbo);
  }
  static bool has(Arp::ArpIntfStatus const& s, Addr a) { return s.arpEntryHas(a); }
  static void put(Arp::ArpIntfStatus& s, Entry const& e) { s.arpEntryIs(e); }
  static void del(Arp::ArpIntfStatus& s, Addr a) { s.arpEntryDel(a); }
  // Removal through an iterator lets a loop take out the entry it stands on and move to the next,
  // which the sweeps rely on.
  static void del(Arp::ArpIntfStatus& s, Iter const& it) { s.arpEntryDel(it); }
  static U32 size(Arp::ArpIntfStatus const& s) { return s.arpEntries(); }
  static Iter first(Arp::ArpIntfStatus const& s) { return s.arpEntryIter(); }

  // The figures in this group belong to the shared entity and cover all Managers that use it. The
  // ones further down, waiting and held, are this Manager's own part of them.
  static U32 stored(ArpNeighborSharedData const& d) { return d.neighborDirNumArpEntry(); }
  static U32 cap(ArpNeighborSharedData const& d) { return d.maxArpEntriesInNeighborDirByDeviceName(); }
  static U32 storedInc(ArpNeighborSharedData& d) { return d.neighborDirNumArpEntryInc(1); }
  static void storedDec(ArpNeighborSharedData& d, U32 n) { d.neighborDirNumArpEntryDec(n); }
  static void storedIs(ArpNeighborSharedData& d, U32 v) { d.neighborDirNumArpEntryIs(v); }
  static U32 sharedWaiting(ArpNeighborSharedData const& d) { return d.neighborDirNumArpRetryEntry(); }
  static void sharedWaitingInc(ArpNeighborSharedData& d, U32 n) { d.neighborDirNumArpRetryEntryInc(n); }
  static void sharedWaitingDec(ArpNeighborSharedData& d, U32 n) { d.neighborDirNumArpRetryEntryDec(n); }
  static void sharedWaitingIs(ArpNeighborSharedData& d, U32 v) { d.neighborDirNumArpRetryEntryIs(v); }
  static void wake(ArpNeighborSharedData& d) { d.maybeDoProcessArpRetryListInc(1); }

  static Kel::Ptr<Arp::NeighborDir> const& retryDir(Manager const& m) { return m.arpRetryNd_; }
  static U32 waiting(Manager const& m) { return m.numArpRetryEntry_; }
  static void waitingIs(Manager& m, U32 v) { m.numArpRetryEntry_ = v; }
  // How many of the shared stored entries were counted by this Manager. Teardown gives back this
  // number, not the size of the directory, which its owner may change.
  static U32 held(Manager const& m) { return m.numArpEntryHeld_; }
  static void heldIs(Manager& m, U32 v) { m.numArpEntryHeld_ = v; }

  static constexpr int blockLevel = 4;
  static constexpr char blockName[] = "handleIpNeighborMessage";
  // Many texts come in two forms: a prefix for the stream trace and a format for the Flikker ring.
  // The two families' formats must take the same arguments in the same order, because one call in
  // the template serves both.
  static constexpr char unknownAdd[] = "got a reachable arp message for unknown interface ";
  static constexpr char unknownAddRing[] = "got a reachable arp message for unknown interface %d";
  static constexpr char addName[] = " doAddNeighborEntry: deviceName ";
  static constexpr char storedLabel[] = " neighborDirNumArpEntry() ";
  static constexpr char waitingLabel[] = " neighborDirNumArpRetryEntry() ";
  static constexpr char addRing[] = "doAddNeighborEntry: ip %s mac %s arpEntry# %d arpRetryEntry# %d";
  static constexpr char noDir[] = " doAddNeighborEntry: !neighborDir ";
  static constexpr char noDirRing[] = " doAddNeighborEntry: !neighborDir %d";
  static constexpr char noRetryDir[] = " doAddNeighborEntry: neighborDirRetryEntry is NULL";
  static constexpr char noShared[] = " doAddNeighborEntry: !arpNeighborSharedData";
  static constexpr char removeName[] = "doRemoveIpNeighborEntry";
  static constexpr char removeRing[] = "doRemoveIpNeighborEntry %s %s";
  static constexpr int removingLevel = 5;
  static constexpr char countCheck[] = "arpNeighborSharedData()->neighborDirNumArpEntry()";
  static constexpr char sweepCountCheck[] = "arpNeighborSharedData()->neighborDirNumArpEntry()";
  static constexpr char incSig[] = "void KernelNetworkInfo::Manager::neighborDirNumArpRetryEntryInc(U32)";
  static constexpr char decSig[] = "void KernelNetworkInfo::Manager::neighborDirNumArpRetryEntryDec(U32)";
  static constexpr char decCheck[] = "count <= neighborDirNumArpRetryEntry()";
  static constexpr char sharedDecCheck[] = "arpNeighborSharedData()->neighborDirNumArpRetryEntry() >= count";
  static constexpr char delOne[] = "doDeleteFromArpRetryList";
  static constexpr char delOneRing[] =
      "doDeleteFromArpRetryList deleting ipAddr %s from %s arpEntry# %d arpRetryEntry# %d";
  static constexpr char delOneNoDir[] = "doDeleteFromArpRetryList pending neighborDir is NULL";
  static constexpr char delOneNoDevRing[] = "doDeleteFromArpRetryList device not in pending collection: %s";
  static constexpr char delAll[] = "doDeleteAllArpsFromArpRetryList";
  static constexpr char delAllRing[] = "doDeleteAllArpsFromArpRetryList arpEntry# %d arpRetryEntry# %d";
  static constexpr char delAllNoDir[] = "doDeleteAllArpsFromArpRetryList pending neighborDir is NULL";
  static constexpr char delAllNoDev[] = "doDeleteAllArpsFromArpRetryList";
  static constexpr char delAllNoDevRing[] = "doDeleteAllArpsFromArpRetryList device not in pending collection: %s";
  static constexpr char processName[] = "doProcessArpRetryList";
  static constexpr char wakeSig[] = "void KernelNetworkInfo::Manager::handleMaybeDoProcessArpRetryList()";
  static constexpr char refreshSig[] =
      "void KernelNetworkInfo::Manager::doRefreshIpNeighborEntry(Kel::String8, Orvan::IpAddr)";
  static constexpr char refreshUnknown[] = "no ifIndex for ";
  static constexpr char refreshUnknownRing[] = "no ifIndex for %s";
  static constexpr int keptLevel = 8;
  static constexpr int sweepLevel = 5;
  static constexpr char staleText[] = " removing arp entry for ";
  static constexpr char staleRing[] = " removing arp entry for %s on %s";
};

// Must offer the same members as ArpFamily, since the templates are compiled for both. Addresses
// are passed by reference here because of their 16 bytes.
struct Manager::Ip6Family {
  using Addr = Orvan::Ip6Addr;
  using Entry = Arp::NeighborEntryStatus;
  using Iter = Arp::ArpIntfStatus::Ip6NeighborEntryColl::Iterator;
  static constexpr bool ip6 = true;
  static constexpr U8 family = AF_INET6;
  static constexpr U32 addrBytes = Orvan::Ip6Addr::size;

  static Entry entry(Addr const& a, Orvan::EthAddr const& mac, bool isStatic) { return Entry(a, mac, isStatic); }
  static Addr addrOf(Entry const& e) { return e.ip6Addr(); }
  // The unspecified address marks an unused bookmark and is therefore not available as a resume
  // point.
  static bool isStart(Addr const& a) { return !a.isZero(); }
  static void bookmarkIs(ResyncState& b, Addr const& a) { b.neighEntryBookmarkIs(a); }
  static void copyTo(Addr const& a, U8* out) { a.copyToBuffer(out); }
  static bool has(Arp::ArpIntfStatus const& s, Addr const& a) { return s.ip6NeighborEntryHas(a); }
  static void put(Arp::ArpIntfStatus& s, Entry const& e) { s.ip6NeighborEntryIs(e); }
  static void del(Arp::ArpIntfStatus& s, Addr const& a) { s.ip6NeighborEntryDel(a); }
  static void del(Arp::ArpIntfStatus& s, Iter const& it) { s.ip6NeighborEntryDel(it); }
  static U32 size(Arp::ArpIntfStatus const& s) { return s.ip6NeighborEntries(); }
  static Iter first(Arp::ArpIntfStatus const& s) { return s.ip6NeighborEntryIter(); }

  static U32 stored(ArpNeighborSharedData const& d) { return d.neighborDirNumIp6NeighborEntry(); }
  static U32 cap(ArpNeighborSharedData const& d) { return d.maxIp6NeighborEntriesInNeighborDirByDeviceName(); }
  static U32 storedInc(ArpNeighborSharedData& d) { return d.neighborDirNumIp6NeighborEntryInc(1); }
  static void storedDec(ArpNeighborSharedData& d, U32 n) { d.neighborDirNumIp6NeighborEntryDec(n); }
  static void storedIs(ArpNeighborSharedData& d, U32 v) { d.neighborDirNumIp6NeighborEntryIs(v); }
  static U32 sharedWaiting(ArpNeighborSharedData const& d) { return d.neighborDirNumIp6NeighborRetryEntry(); }
  static void sharedWaitingInc(ArpNeighborSharedData& d, U32 n) { d.neighborDirNumIp6NeighborRetryEntryInc(n); }
  static void sharedWaitingDec(ArpNeighborSharedData& d, U32 n) { d.neighborDirNumIp6NeighborRetryEntryDec(n); }
  static void sharedWaitingIs(ArpNeighborSharedData& d, U32 v) { d.neighborDirNumIp6NeighborRetryEntryIs(v); }
  static void wake(ArpNeighborSharedData& d) { d.maybeDoProcessIp6NeighborRetryListInc(1); }

  static Kel::Ptr<Arp::NeighborDir> const& retryDir(Manager const& m) { return m.ip6RetryNd_; }
  static U32 waiting(Manager const& m) { return m.numIp6NeighborRetryEntry_; }
  static void waitingIs(Manager& m, U32 v) { m.numIp6NeighborRetryEntry_ = v; }
  static U32 held(Manager const& m) { return m.numIp6NeighborEntryHeld_; }
  static void heldIs(Manager& m, U32 v) { m.numIp6NeighborEntryHeld_ = v; }

  static constexpr int blockLevel = 6;
  static constexpr char blockName[] = "handleIp6NeighborMessage";
  static constexpr char unknownAdd[] = "got a reachable ipv6 neigh message for unknown interface ";
  static constexpr char unknownAddRing[] = "got a reachable ipv6 neigh message for unknown interface %d";
  static constexpr char addName[] = " doAddIp6NeighborEntry: deviceName ";
  static constexpr char storedLabel[] = " neighborDirNumIp6NeighborEntry() ";
  static constexpr char waitingLabel[] = " neighborDirNumIp6NeighborRetryEntry() ";
  static constexpr char addRing[] = "doAddIp6NeighborEntry: ip %s mac %s arpEntry# %d arpRetryEntry# %d";
  static constexpr char noDir[] = " doAddIp6NeighborEntry: !neighborDir ";
  static constexpr char noDirRing[] = " doAddIp6NeighborEntry: !neighborDir %d";
  static constexpr char noRetryDir[] = " doAddIp6NeighborEntry: neighborDirRetryEntry is NULL";
  static constexpr char noShared[] = " doAddIp6NeighborEntry: !arpNeighborSharedData";
  static constexpr char removeName[] = "doRemoveIp6NeighborEntry";
  static constexpr char removeRing[] = "doRemoveIp6NeighborEntry %s %s";
  static constexpr int removingLevel = 7;
  static constexpr char countCheck[] = "arpNeighborSharedData()->neighborDirNumIp6NeighborEntry()";
  static constexpr char sweepCountCheck[] = "arpNeighborSharedData()-> neighborDirNumIp6NeighborEntry()";
  static constexpr char incSig[] = "void KernelNetworkInfo::Manager::neighborDirNumIp6NeighborRetryEntryInc(U32)";
  static constexpr char decSig[] = "void KernelNetworkInfo::Manager::neighborDirNumIp6NeighborRetryEntryDec(U32)";
  static constexpr char decCheck[] = "count <= neighborDirNumIp6NeighborRetryEntry()";
  static constexpr char sharedDecCheck[] = "arpNeighborSharedData()->neighborDirNumIp6NeighborRetryEntry() >= count";
  static constexpr char delOne[] = "doDeleteFromIp6NeighborRetryList";
  static constexpr char delOneRing[] =
      "doDeleteFromIp6NeighborRetryList deleting ipAddr %s from %s arpEntry# %d arpRetryEntry# %d";
  static constexpr char delOneNoDir[] = "doDeleteFromIp6NeighborRetryList pending neighborDir is NULL";
  static constexpr char delOneNoDevRing[] = "doDeleteFromIp6NeighborRetryList device not in pending collection: %s";
  static constexpr char delAll[] = " doDeleteAllEntriesFromIp6NeighborRetryList: ";
  static constexpr char delAllRing[] =
      " doDeleteAllEntriesFromIp6NeighborRetryList:  ip6NeighborEntry# %d ip6NeighborRetryEntry# %d";
  static constexpr char delAllNoDir[] = " doDeleteAllEntriesFromIp6NeighborRetryList: neighborDir is NULL";
  static constexpr char delAllNoDev[] = "doDeleteAllEntriesFromIp6NeighborRetryList";
  static constexpr char delAllNoDevRing[] =
      "doDeleteAllEntriesFromIp6NeighborRetryList device not in pending collection: %s";
  static constexpr char processName[] = "doProcessIp6NeighborRetryList";
  static constexpr char wakeSig[] = "void KernelNetworkInfo::Manager::handleMaybeDoProcessIp6NeighborRetryList()";
  static constexpr char refreshSig[] =
      "void KernelNetworkInfo::Manager::doRefreshIp6NeighborEntry(Kel::String8, const Orvan::Ip6Addr&)";
  static constexpr char refreshUnknown[] = "intf not found for device ";
  static constexpr char refreshUnknownRing[] = "intf not found for device %s";
  static constexpr int keptLevel = 1;
  static constexpr int sweepLevel = 7;
  static constexpr char staleText[] = " removing arpEntry for ";
  static constexpr char staleRing[] = " removing arpEntry for %s on %s";
};

void Manager::handleNeighborMessage(nlmsghdr* const& msg) {
  // For callers outside the receive loop; the loop calls neighborMessage directly while it holds
  // the Manager itself.
  Kel::Keep const keep(this);
  neighborMessage(msg);
}

// handleNeighborMessage, inlined into the receive loop: a message dropped at once costs no call.
__attribute__((always_inline)) inline bool Manager::neighborMessage(nlmsghdr* msg) {
  KNI_TRACE(8, "void KernelNetworkInfo::Manager::handleNeighborMessage(nlmsghdr* const&)");
  ndmsg const* const nd = fixedHeader<ndmsg>(msg, "a neighbor");
  if (!nd) return false;
  // Bridge forwarding entries are never mirrored and come by the thousand: no record for them.
  if (nd->ndm_family == AF_BRIDGE) [[likely]] {
    KNI_TRACE(8, "Skipping Neighbor message of family: " << unsigned(AF_BRIDGE));
    return false;
  }
  neighborMessageByFamily(msg, nd);
  return true;
}

void Manager::neighborMessageByFamily(nlmsghdr* msg, ndmsg const* nd) {
  KNI_TRACE(8, (msg->nlmsg_type == RTM_NEWNEIGH ? "RTM_NEWNEIGH" : "RTM_DELNEIGH")
                   << " for index " << nd->ndm_ifindex << " with type " << unsigned(nd->ndm_type) << ", flags "
                   << std::hex << unsigned(nd->ndm_flags));
  // Building the state text takes work for every neighbour, so it is done only when the ring is
  // open or the trace level would print it.
  if (Flikker::isOpen() || trace.enabled(9)) {
    NudText const state(nd->ndm_state);
    KNI_TRACE(9, " state: " << state.view());
    FLIKKER(9, " state: %s", state.view());
  }
  switch (nd->ndm_family) {
    case AF_INET:
      handleIpNeighborMessage(msg);
      break;
    case AF_INET6:
      handleIp6NeighborMessage(msg);
      break;
    default:
      KNI_TRACE(8, "Skipping Neighbor message of family: " << unsigned(nd->ndm_family));
  }
}

void Manager::handleIpNeighborMessage(nlmsghdr* const& msg) {
  Kel::Keep const keep(this);
  handleFamilyNeighborMessage<ArpFamily>(msg);
}
void Manager::handleIp6NeighborMessage(nlmsghdr* const& msg) {
  Kel::Keep const keep(this);
  handleFamilyNeighborMessage<Ip6Family>(msg);
}

// The caller made sure that the header and the ndmsg are there.
template <class F>
void Manager::handleFamilyNeighborMessage(nlmsghdr* msg) {
  FLIKKER_BLOCK(F::blockLevel, F::blockName);
  ndmsg const* const nd = static_cast<ndmsg const*>(NLMSG_DATA(msg));
  // Collected over the walk and used after it, because the order of attributes in a message is not
  // fixed and the address and hardware address are needed together.
  typename F::Addr addr{};
  bool dst = false;
  Orvan::EthAddr mac;
  forEachAttribute<ndmsg>(msg, [&](rtattr* rta) {
    switch (rta->rta_type) {
      case NDA_UNSPEC:
        KNI_TRACE(9, "NDA_UNSPEC");
        break;
      case NDA_DST:
        // If the attribute comes twice, the last one counts, and a short last one makes the
        // message count as having no address.
        dst = readAddr(rta, &addr);  // a short one would file the neighbour under 0.0.0.0 or ::
        KNI_TRACE(9, "NDA_DST: " << addr);
        break;
      case NDA_LLADDR:
        mac = Orvan::EthAddr();  // a short one counts as none
        Orvan::getRtaAddr(rta, &mac);
        KNI_TRACE(9, "NDA_LLADDR: " << mac);
        break;
      case NDA_CACHEINFO:
        Orvan::getCacheInfo(rta);
        break;
      case NDA_PROBES:
        KNI_TRACE(9, "NDA_PROBES");
        break;
      default:
        if constexpr (F::ip6)
          KNI_TRACE_RING(1, "Unrecognized type");
        else
          KNI_TRACE(1, "Unrecognized type");
    }
    return true;
  });
  if (!dst) {
    KNI_TRACE(1, "Ignoring a neighbor message without a whole NDA_DST, index " << nd->ndm_ifindex);
    return;
  }
  U16 const state = nd->ndm_state;
  S32 const ifIndex = nd->ndm_ifindex;
  // A deletion is carried out whatever state the message shows. The hardware address may be empty
  // here; it is used for the trace only.
  if (msg->nlmsg_type == RTM_DELNEIGH) {
    if constexpr (!F::ip6) {
      KNI_TRACE(5, "got a delete message for " << addr);
      FLIKKER(5, "got a delete message for %s", TextOf(addr).view());
    }
    doRemoveEntry<F>(msg, mac, addr);
    return;
  }
  if (msg->nlmsg_type != RTM_NEWNEIGH) return;
  // The usable states are tested first, so they win if several bits are set. A STALE entry gives
  // 0x04 & 0x9E = 0x04 and is stored; FAILED gives 0x20 & 0x9E = 0 and goes on to the removal
  // below.
  if (state & nudUsable) {
    Kel::Ptr<Interface> const intf = root_->interface(U32(ifIndex));
    if (!intf) {
      KNI_TRACE(1, F::unknownAdd << ifIndex);
      FLIKKER(1, F::unknownAddRing, ifIndex);
      return;
    }
    Kel::String8 const deviceName = intf->ifName();  // a reactor may rename the interface meanwhile
    // The permanent bit becomes the entry's static mark, which is kept when the entry passes
    // through a retry list. The last argument says that the kernel itself reported this neighbour.
    doAddEntry<F>(deviceName, mac, addr, state & NUD_PERMANENT, true);
  } else if (state & NUD_FAILED) {
    KNI_TRACE(5, "got a message for " << addr << " entry is in FAILED state");
    FLIKKER(5, "got a message for %sentry is in FAILED state", TextOf(addr).view());
    // The kernel reports a failed resolution as a new-neighbour message, not as a deletion. The
    // entry has no usable hardware address any more, so it is treated like a deleted one; the same
    // holds for INCOMPLETE below.
    doRemoveEntry<F>(msg, mac, addr);
  } else if (state & NUD_INCOMPLETE) {
    KNI_TRACE(5, "got a message for " << addr << " entry is in INCOMPLETE state");
    FLIKKER(5, "got a message for %sentry is in INCOMPLETE state", TextOf(addr).view());
    doRemoveEntry<F>(msg, mac, addr);
  } else if (state & NUD_NOARP) {
    // Neighbours on links that need no resolution are traced and not stored. An entry already in
    // the directory is left as it is.
    if constexpr (F::ip6) {
      KNI_TRACE(7, "entry for " << addr << "/" << mac << " is in NOARP state" << " for interface " << ifIndex);
      FLIKKER(7, "entry for %s/%s is in NOARP state for interface %d", TextOf(addr).view(), TextOf(mac).view(),
              ifIndex);
    } else {
      KNI_TRACE(7, "entry for " << addr << "/" << mac << " is in NOARP state");
      FLIKKER(7, "entry for %s/%s is in NOARP state", TextOf(addr).view(), TextOf(mac).view());
    }
  } else if constexpr (F::ip6) {
    KNI_TRACE(1, "don't know what to do with RTM_NEWNEIGH message for state " << state << " for interface " << ifIndex);
    FLIKKER(1, "don't know what to do with RTM_NEWNEIGH message for state %d for interface %d", U32(state), ifIndex);
  } else {
    KNI_TRACE(1, "don't know what to do with RTM_NEWNEIGH message for state " << state);
    FLIKKER(1, "don't know what to do with RTM_NEWNEIGH message for state %d", U32(state));
  }
}

void Manager::doAddNeighborEntry(Kel::String8 const& deviceName, Orvan::EthAddr const& ethAddr, Orvan::IpAddr ipAddr,
                                 bool permanent, bool addToSyncAis) {
  doAddEntry<ArpFamily>(deviceName, ethAddr, ipAddr, permanent, addToSyncAis);
}
void Manager::doAddIp6NeighborEntry(Kel::String8 const& deviceName, Orvan::EthAddr const& ethAddr,
                                    Orvan::Ip6Addr const& ipAddr, bool permanent, bool addToSyncAis) {
  doAddEntry<Ip6Family>(deviceName, ethAddr, ipAddr, permanent, addToSyncAis);
}

// Files one neighbour: an entry already stored is updated, a new one is stored while the shared
// count is below the cap, and otherwise it waits in the retry directory. With a cap of 2 and 2
// stored, a new address waits while a new hardware address for a stored one goes straight in.
// During a resync a kernel-reported entry is also written to the shadow, wherever it was filed.
template <class F>
void Manager::doAddEntry(Kel::String8 const& deviceName, Orvan::EthAddr const& ethAddr, typename F::Addr const& addr,
                         bool permanent, bool addToSyncAis) {
  Kel::Keep const keep(this);
  U32 const count = sharedData_ ? F::stored(*sharedData_) : 0;
  KNI_TRACE(4, F::addName << deviceName << " ip " << addr << " mac " << ethAddr << F::storedLabel << count
                          << F::waitingLabel << F::waiting(*this));
  FLIKKER(4, F::addRing, TextOf(addr).view(), TextOf(ethAddr).view(), count, F::waiting(*this));
  // Checked before anything is counted, so a Manager without a directory leaves the shared counts
  // alone.
  if (!neighborDir_) {
    countAddNeighNoNeighborDirByDeviceNameInc(1);
    KNI_TRACE(1, F::noDir << countAddNeighNoNeighborDir_);
    FLIKKER(1, F::noDirRing, countAddNeighNoNeighborDir_);
    return;
  }
  // Held for the whole call, as the reactors run by the writes below could replace the directory
  // or the shared entity.
  Kel::Ptr<Arp::NeighborDir> const retry = F::retryDir(*this);
  if (!retry) {
    KNI_TRACE_RING(1, F::noRetryDir);
    return;
  }
  // The cap and the counts are the shared entity's: without one nothing is stored.
  Kel::Ptr<ArpNeighborSharedData> const shared = sharedData_;
  if (!shared) {
    KNI_TRACE_RING(1, F::noShared);
    return;
  }
  typename F::Entry const entry = F::entry(addr, ethAddr, permanent);
  bool newlyWaiting = false;
  Kel::Ptr<Arp::ArpIntfStatus> status = neighborDir_->arpIntfStatus(deviceName);
  if (status && F::has(*status, addr)) {
    KNI_TRACE(4, " updating arpEntry# " << F::stored(*shared));
    FLIKKER(4, " updating arpEntry# %d", F::stored(*shared));
    // No test of the cap: the number of entries does not change. An entry therefore stays up to
    // date even after the cap was lowered below the present count.
    F::put(*status, entry);
  } else if (F::stored(*shared) < F::cap(*shared)) {
    // The device's status is created only once there is room, so a neighbour that has to wait does
    // not leave an empty status in the live directory.
    status = neighborDir_->arpIntfStatusIs(deviceName);
    U32 const stored = F::storedInc(*shared);
    // Counted as this Manager's own share together with the shared count; the two have to move in
    // step for the teardown to give back the right number.
    F::heldIs(*this, F::held(*this) + 1);
    KNI_TRACE(4, " adding arpEntry# " << stored);
    FLIKKER(4, " adding arpEntry# %d", stored);
    // Written after the counts, so a reader's reactor that looks at the shared entity finds this
    // entry included.
    F::put(*status, entry);
    // Stored or waiting, never both: a copy left waiting would take a freed place for itself.
    if (waitingHas<F>(deviceName, addr)) doDeleteFromRetryList<F>(deviceName, addr);
  } else {
    Kel::Ptr<Arp::ArpIntfStatus> const waiting = retry->arpIntfStatusIs(deviceName);
    if (F::has(*waiting, addr)) {
      KNI_TRACE(4, " updating arpRetryEntry# " << F::waiting(*this));
      FLIKKER(4, " updating arpRetryEntry# %d", F::waiting(*this));
    } else {
      // A waiting entry is counted once: a repeated message for it takes the branch above and just
      // renews its contents.
      retryEntryInc<F>(1);
      newlyWaiting = true;
      KNI_TRACE(4, " adding arpRetryEntry# " << F::waiting(*this));
      FLIKKER(4, " adding arpRetryEntry# %d", F::waiting(*this));
    }
    F::put(*waiting, entry);
  }
  if (!resyncInProgress_ || !syncNd_) return;
  if (addToSyncAis) {
    // The shadow records what the kernel has, not what found room, so waiting entries are
    // confirmed here as well and survive the sweep of the retry lists.
    F::put(*syncNd_->arpIntfStatusIs(deviceName), entry);
    KNI_TRACE(4, " added sync entry " << addr << " from " << deviceName);
    FLIKKER(4, " added sync entry %s from %s", TextOf(addr).view(), deviceName);
  } else if (newlyWaiting) {
    Kel::Ptr<Arp::ArpIntfStatus> const shadow = syncNd_->arpIntfStatus(deviceName);
    // An entry taken from a retry list and put back there is no news from the kernel. If the
    // shadow lacks it, the lists may again hold something stale, and a later sweep turn must not
    // skip them.
    if (!shadow || !F::has(*shadow, addr)) keptMayBeStale();
  }
}

void Manager::doRemoveIpNeighborEntry(nlmsghdr* const& msg, Orvan::EthAddr const& ethAddr, Orvan::IpAddr ipAddr) {
  doRemoveEntry<ArpFamily>(msg, ethAddr, ipAddr);
}
void Manager::doRemoveIp6NeighborEntry(nlmsghdr* const& msg, Orvan::EthAddr const& ethAddr,
                                       Orvan::Ip6Addr const& ipAddr) {
  doRemoveEntry<Ip6Family>(msg, ethAddr, ipAddr);
}

// Removes a neighbour wherever it is filed: from the directory, in which case the freed place is
// passed on, or else from the retry list. During a resync it leaves the shadow too.
template <class F>
void Manager::doRemoveEntry(nlmsghdr* msg, Orvan::EthAddr const& ethAddr, typename F::Addr const& addr) {
  Kel::Keep const keep(this);
  KNI_TRACE(4, F::removeName << " " << addr << "  " << ethAddr);
  FLIKKER(4, F::removeRing, TextOf(addr).view(), TextOf(ethAddr).view());
  // The caller has checked that the message holds an ndmsg; the index leads to the device name
  // under which neighbours are filed.
  S32 const ifIndex = static_cast<ndmsg const*>(NLMSG_DATA(msg))->ndm_ifindex;
  Kel::Ptr<Interface> const intf = root_->interface(U32(ifIndex));
  if (!intf) {
    KNI_TRACE(1, "got a remove arp message for unknown interface with ifindex " << ifIndex);
    FLIKKER(1, "got a remove arp message for unknown interface with ifindex %d", ifIndex);
    return;
  }
  Kel::String8 const deviceName = intf->ifName();
  Kel::Ptr<Arp::ArpIntfStatus> const status = neighborDir_ ? neighborDir_->arpIntfStatus(deviceName) : nullptr;
  if (status && F::has(*status, addr)) {
    KNI_TRACE(F::removingLevel, " removing arpEntry " << addr << " from " << deviceName);
    FLIKKER(F::removingLevel, " removing arpEntry %s from %s", TextOf(addr).view(), deviceName);
    // The entry is removed first, then the count lowered, and only then may a waiting entry use
    // the place. An earlier attempt would still find the cap reached.
    F::del(*status, addr);
    storedEntryRemoved<F>(F::countCheck);
    // A copy waiting (one the owner stored itself) would take the place it freed.
    if (waitingHas<F>(deviceName, addr)) doDeleteFromRetryList<F>(deviceName, addr);
    // This Manager's own waiting entries come first. The wake-up after it offers a place that is
    // still free to the others on the shared entity.
    doProcessRetryList<F>();
    if (Kel::Ptr<ArpNeighborSharedData> const shared = sharedData_) F::wake(*shared);
  } else {
    doDeleteFromRetryList<F>(deviceName, addr);
  }
  if (!resyncInProgress_ || !syncNd_) return;
  Kel::Ptr<Arp::ArpIntfStatus> const shadow = syncNd_->arpIntfStatus(deviceName);
  if (!shadow) return;
  // The dump may have confirmed the address before this deletion arrived. Left in the shadow, a
  // waiting or re-added copy would pass the sweep as current.
  F::del(*shadow, addr);
  keptMayBeStale();
  if constexpr (!F::ip6) {
    KNI_TRACE(5, " removed sync entry " << addr << " from " << deviceName);
    FLIKKER(5, " removed sync entry %s from %s", TextOf(addr).view(), deviceName);
  }
}

template <class F>
bool Manager::waitingHas(Kel::String8 const& deviceName, typename F::Addr const& addr) const {
  // False both for an address that is not waiting and for a Manager without a retry directory, so
  // callers need no test of their own.
  Kel::Ptr<Arp::NeighborDir> const& retry = F::retryDir(*this);
  Kel::Ptr<Arp::ArpIntfStatus> const status = retry ? retry->arpIntfStatus(deviceName) : nullptr;
  return status && F::has(*status, addr);
}

// Stored entries went: the shared count loses what this Manager counted of them. Entries it
// never counted there (stored by the owner, or before a move to this shared entity) take
// nobody's place: the check's text is traced, and the count stays what the others hold.
template <class F>
void Manager::storedEntryRemoved(char const* check, U32 count) {
  if (!sharedData_ || count == 0) return;
  // With 5 removed, 3 held and 10 shared, 3 are counted: held drops to 0, shared to 7, and the
  // check is traced because 3 is less than 5. The two left over were put there by someone else and
  // were never part of the shared count through this Manager.
  U32 const counted = std::min(count, F::held(*this));
  F::heldIs(*this, F::held(*this) - counted);
  U32 const shared = F::stored(*sharedData_);
  if (counted < count || shared < counted) KNI_TRACE(0, check);
  F::storedIs(*sharedData_, shared - std::min(shared, counted));
}

// A link went: the neighbour status filed under its name goes too, its entries leave the shared
// counts. Waiting entries stay (the kernel removed them, each with its own message, already).
void Manager::linkNeighborsDel(S32 ifIndex, Kel::String8 const& name) {
  Kel::Ptr<Arp::ArpIntfStatus> const status = neighborDir_ ? neighborDir_->arpIntfStatus(name) : nullptr;
  if (!status) return;
  U32 const arps = status->arpEntries();
  KNI_TRACE(0, "deleting arp intf status for ifIndex=" << ifIndex << " ifName=" << name << ". arpEntrys()=" << arps);
  FLIKKER(0, "deleting arp intf status for ifIndex=%d ifName=%s. arpEntrys()=%d", ifIndex, name, arps);
  // The sizes are read from the status before it is deleted below. Both families are dealt with,
  // as one status holds the entries of both.
  storedEntryRemoved<ArpFamily>(ArpFamily::countCheck, arps);
  storedEntryRemoved<Ip6Family>(Ip6Family::countCheck, status->ip6NeighborEntries());
  neighborDir_->arpIntfStatusDel(name);
}

void Manager::linkShadowNeighborsDel(Kel::String8 const& name) {
  // Noted only when the shadow had something under this name: an entry confirmed by an earlier
  // sweep turn may have lost its confirmation.
  if (syncNd_ && syncNd_->arpIntfStatusDel(name)) keptMayBeStale();
  KNI_TRACE(0, " removed arpIntfStatus for ifName " << name);
  FLIKKER(0, " removed arpIntfStatus for ifName %s", name);
}

// Manager: the shared caps

void Manager::arpNeighborSharedDataIs(Kel::Ptr<ArpNeighborSharedData> const& data) {
  Kel::Keep const keep(this);
  KNI_TRACE(8, "void KernelNetworkInfo::Manager::arpNeighborSharedDataIs(KernelNetworkInfo::ArpNeighborSharedData::Ptr)");
  // Setting the present entity again must not clear the held counts, which would leave its stored
  // entries counted for ever.
  if (data == sharedData_) return;
  if (!data) {
    arpNeighborSharedDataDel();
    return;
  }
  // Stays true once set. It relaxes the assertion in giveBackSharedCounts, because after a move
  // the new entity may hold fewer entries than this Manager would give back.
  movedSharedData_ = movedSharedData_ || sharedData_;
  // What this Manager counted stays in the entity before: none of it in the new one.
  numArpEntryHeld_ = numIp6NeighborEntryHeld_ = 0;
  sharedData_ = data;
  if (!kelArpNeighborSharedData_) {
    kelArpNeighborSharedData_ = new KelArpNeighborSharedData(data, this);
    // A reactor made here follows the Manager's present state and runs no handlers at once, unlike
    // the change of notifier below.
    kelArpNeighborSharedData_->hasNotificationActiveIs(notificationActive_);
    return;
  }
  // The handlers it runs first fill free places from the retry lists and then resynchronise for
  // the new caps.
  kelArpNeighborSharedData_->notifierIs(data.ptr());  // runs its handlers
}

Kel::Ptr<ArpNeighborSharedData> Manager::arpNeighborSharedDataDel() {
  movedSharedData_ = movedSharedData_ || sharedData_;
  numArpEntryHeld_ = numIp6NeighborEntryHeld_ = 0;
  if (kelArpNeighborSharedData_) {
    // Silenced and detached before it is dropped, so a change of the entity that is being
    // delivered right now no longer reaches this Manager.
    kelArpNeighborSharedData_->zombieIs(true);
    kelArpNeighborSharedData_->managerIs(nullptr);
    kelArpNeighborSharedData_ = nullptr;
  }
  return std::move(sharedData_);
}

void Manager::handleMaxArpEntriesInNeighborDirByDeviceNameChange() {
  Kel::Keep const keep(this);
  char const* const signature = "void KernelNetworkInfo::Manager::handleMaxArpEntriesInNeighborDirByDeviceNameChange()";
  KNI_TRACE(8, signature);
  KEL_ASSERT(initialized());
  // The reactor that leads here exists together with a shared entity; anyone calling the handler
  // directly has to make sure of it.
  KEL_ASSERT(arpNeighborSharedData());
  U32 const arpCap = sharedData_->maxArpEntriesInNeighborDirByDeviceName();
  U32 const ip6Cap = sharedData_->maxIp6NeighborEntriesInNeighborDirByDeviceName();
  KNI_TRACE(3, signature << " maxArpEntriesInNeighborDirByDeviceName=" << arpCap
                         << " maxIp6NeighborEntriesInNeighborDirByDeviceName=" << ip6Cap);
  // With both caps at zero nothing could be stored, so a dump would bring no gain. Entries stored
  // before stay: a lowered cap evicts nothing, it just keeps new ones waiting.
  if (arpCap == 0 && ip6Cap == 0) return;
  KNI_TRACE(8, signature << " Setting neighborInfo true");
  // A full resync also picks up neighbours that were dropped earlier, for instance while no shared
  // entity was set, which the retry lists cannot supply.
  doResync(true);
}

// Manager: the retry lists

void Manager::neighborDirNumArpRetryEntryInc(U32 count) { retryEntryInc<ArpFamily>(count); }
void Manager::neighborDirNumArpRetryEntryDec(U32 count) { retryEntryDec<ArpFamily>(count); }
void Manager::neighborDirNumIp6NeighborRetryEntryInc(U32 count) { retryEntryInc<Ip6Family>(count); }
void Manager::neighborDirNumIp6NeighborRetryEntryDec(U32 count) { retryEntryDec<Ip6Family>(count); }

template <class F>
void Manager::retryEntryInc(U32 count) {
  KNI_TRACE(8, F::incSig);
  // The own count goes up together with the shared one. The shared figure is the sum over the
  // Managers and decides whether a wake-up is worth sending.
  F::waitingIs(*this, F::waiting(*this) + count);
  if (sharedData_) F::sharedWaitingInc(*sharedData_, count);
}

template <class F>
void Manager::retryEntryDec(U32 count) {
  KNI_TRACE(8, F::decSig);
  // The own count must cover the removal. A smaller value would mean that an entry left the retry
  // list without having been counted on entry.
  KEL_ASSERT_TEXT(count <= F::waiting(*this), F::decCheck);
  F::waitingIs(*this, F::waiting(*this) - count);
  if (!sharedData_) return;
  // The shared count may be smaller after a move to another entity: taking 3 from 2 sets it to 0
  // below, where a plain subtraction would wrap.
  if (F::sharedWaiting(*sharedData_) >= count) {
    F::sharedWaitingDec(*sharedData_, count);
    return;
  }
  // Counted in the shared entity this Manager watched before: 0, not a wrap.
  KNI_TRACE(0, F::sharedDecCheck);
  F::sharedWaitingIs(*sharedData_, 0);
}

void Manager::doDeleteFromArpRetryList(Kel::String8 const& deviceName, Orvan::IpAddr ipAddr) {
  doDeleteFromRetryList<ArpFamily>(deviceName, ipAddr);
}
void Manager::doDeleteFromIp6NeighborRetryList(Kel::String8 const& deviceName, Orvan::Ip6Addr const& ipAddr) {
  doDeleteFromRetryList<Ip6Family>(deviceName, ipAddr);
}

template <class F>
void Manager::doDeleteFromRetryList(Kel::String8 const& deviceName, typename F::Addr const& addr) {
  Kel::Keep const keep(this);
  U32 const count = sharedData_ ? F::stored(*sharedData_) : 0;
  KNI_TRACE(5, F::delOne << " deleting ipAddr " << addr << " from " << deviceName << " arpEntry# " << count
                         << " arpRetryEntry# " << F::waiting(*this));
  FLIKKER(5, F::delOneRing, TextOf(addr).view(), deviceName, count, F::waiting(*this));
  Kel::Ptr<Arp::NeighborDir> const retry = F::retryDir(*this);
  if (!retry) {
    KNI_TRACE_RING(1, F::delOneNoDir);
    return;
  }
  Kel::Ptr<Arp::ArpIntfStatus> const status = retry->arpIntfStatus(deviceName);
  if (!status) {
    KNI_TRACE(1, F::delOne << " device not in pending collection: " << deviceName);
    FLIKKER(1, F::delOneNoDevRing, deviceName);
    return;
  }
  // An address that is not waiting changes no count. doRemoveEntry depends on this, because it
  // comes here for every address it does not find stored.
  if (F::has(*status, addr)) {
    F::del(*status, addr);
    retryEntryDec<F>(1);
  }
  // A device without waiting entries is dropped from the retry directory, so doProcessRetryList
  // reaches a real entry without passing many empty ones.
  if (F::size(*status) != 0) return;
  KNI_TRACE(0, " empty collection for " << deviceName);
  FLIKKER(0, " empty collection for %s", deviceName);
  retry->arpIntfStatusDel(deviceName);
}

void Manager::doDeleteAllArpsFromArpRetryList(Kel::String8 const& deviceName) {
  doDeleteAllFromRetryList<ArpFamily>(deviceName);
}
void Manager::doDeleteAllEntriesFromIp6NeighborRetryList(Kel::String8 const& deviceName) {
  doDeleteAllFromRetryList<Ip6Family>(deviceName);
}

// Empties one device's retry list entry by entry, keeping both waiting counts in step. The sweep
// uses it for a device that the dump did not confirm.
template <class F>
void Manager::doDeleteAllFromRetryList(Kel::String8 const& deviceName) {
  Kel::Keep const keep(this);
  U32 const count = sharedData_ ? F::stored(*sharedData_) : 0;
  KNI_TRACE(5, F::delAll << " arpEntry# " << count << " arpRetryEntry# " << F::waiting(*this));
  FLIKKER(5, F::delAllRing, count, F::waiting(*this));
  Kel::Ptr<Arp::NeighborDir> const retry = F::retryDir(*this);
  if (!retry) {
    KNI_TRACE_RING(0, F::delAllNoDir);
    return;
  }
  Kel::Ptr<Arp::ArpIntfStatus> const status = retry->arpIntfStatus(deviceName);
  if (!status) {
    KNI_TRACE(1, F::delAllNoDev << " device not in pending collection: " << deviceName);
    FLIKKER(1, F::delAllNoDevRing, deviceName);
    return;
  }
  KNI_TRACE(5, " deleting " << F::size(*status) << " retry entries from " << deviceName);
  FLIKKER(5, " deleting %d retry entries from %s", F::size(*status), deviceName);
  Kel::Ptr<Arp::ArpIntfStatus> const shadow =
      resyncInProgress_ && syncNd_ ? syncNd_->arpIntfStatus(deviceName) : nullptr;
  for (typename F::Iter e = F::first(*status); e.valid(); ++e) {
    // Copied before the removal, since the key is still needed for the trace and for the shadow
    // afterwards.
    typename F::Addr const addr = e.key();
    KNI_TRACE(5, " deleting " << addr);
    FLIKKER(5, " deleting %s", TextOf(addr).view());
    F::del(*status, e);
    retryEntryDec<F>(1);
    if (!shadow) continue;
    // The shadow loses the address as well: with the waiting entry gone on request, the sweep must
    // not treat a further copy as confirmed.
    F::del(*shadow, addr);
    keptMayBeStale();
    KNI_TRACE(5, " removed sync entry " << addr << " from " << deviceName);
    FLIKKER(5, " removed sync entry %s from %s", TextOf(addr).view(), deviceName);
  }
  if (F::size(*status) != 0) return;
  KNI_TRACE(0, " empty collection for " << deviceName);
  FLIKKER(0, " empty collection for %s", deviceName);
  retry->arpIntfStatusDel(deviceName);
}

void Manager::doProcessArpRetryList() { doProcessRetryList<ArpFamily>(); }
void Manager::doProcessIp6NeighborRetryList() { doProcessRetryList<Ip6Family>(); }

// Moves a single waiting entry towards the directory. It takes the first entry of the first device
// that has one, removes it from the list and files it again with doAddEntry, which stores it if
// there is room or puts it back. Callers that want to fill more places call again.
template <class F>
void Manager::doProcessRetryList() {
  Kel::Keep const keep(this);
  KNI_TRACE(4, F::processName << " #retryEntry " << F::waiting(*this) << " NS: " << netNs_);
  if (F::waiting(*this) == 0) return;
  Kel::Ptr<Arp::NeighborDir> const retry = F::retryDir(*this);
  Arp::NeighborDir::ArpIntfStatusColl::Iterator dev;
  if (retry) dev = retry->arpIntfStatusIter();
  while (dev.valid() && F::size(*dev.value()) == 0) ++dev;
  // Left at its end or never set, the iterator tells that nothing waits although the count says
  // so. The counts are lowered to match, since handleMaybeDoProcessRetryList repeats as long as
  // this Manager counts entries as waiting.
  if (!dev.valid()) {
    // Counted entries that wait nowhere: the counts follow the directory, which holds none.
    U32 const counted = F::waiting(*this);
    KNI_TRACE(0, F::processName << ": " << counted << " waiting entries counted, none in the retry directory");
    F::waitingIs(*this, 0);
    if (sharedData_) {
      U32 const shared = F::sharedWaiting(*sharedData_);
      F::sharedWaitingIs(*sharedData_, shared - std::min(shared, counted));
    }
    return;
  }
  // Name and entry are copied because the next call removes the entry and perhaps the whole device
  // from which they come.
  Kel::String8 const deviceName = dev.key();
  typename F::Entry const entry = F::first(*dev.value()).value();
  // Removed before it is filed again, so it is counted in one place at a time. If doAddEntry finds
  // the cap reached, the waiting count goes down and up by one and ends where it was.
  doDeleteFromRetryList<F>(deviceName, F::addrOf(entry));
  // The final false keeps the entry out of the shadow: it was taken from a list, and only a
  // message from the kernel may confirm it.
  doAddEntry<F>(deviceName, entry.ethAddr(), F::addrOf(entry), entry.isStatic(), false);
}

void Manager::handleMaybeDoProcessArpRetryList() {
  KNI_TRACE(8, ArpFamily::wakeSig << " Dozi : " << netNs_ << "  neighborDirNumArpRetryEntry " << numArpRetryEntry_
                                  << "  neighborDirNumArpEntry "
                                  << (sharedData_ ? sharedData_->neighborDirNumArpEntry() : 0));
  handleMaybeDoProcessRetryList<ArpFamily>();
}
void Manager::handleMaybeDoProcessIp6NeighborRetryList() {
  KNI_TRACE(8, Ip6Family::wakeSig << " Dozi : " << netNs_);
  handleMaybeDoProcessRetryList<Ip6Family>();
}

template <class F>
void Manager::handleMaybeDoProcessRetryList() {
  Kel::Keep const keep(this);
  // Held, and read through this pointer in the loop, because a reactor may give the Manager
  // another shared entity while entries are moved.
  Kel::Ptr<ArpNeighborSharedData> const shared = sharedData_;
  if (!shared) return;
  U32 const cap = F::cap(*shared);
  // With a cap of 10, 8 stored and 5 waiting, two passes bring the stored count to 10 and leave 3
  // waiting. The cap is the value from before the loop, while both counts are read anew each time.
  while (F::waiting(*this) != 0 && cap > F::stored(*shared)) {
    U32 const waiting = F::waiting(*this);
    U32 const stored = F::stored(*shared);
    doProcessRetryList<F>();
    // Put back (the live cap was lowered meanwhile): another pass would do the same.
    if (F::waiting(*this) == waiting && F::stored(*shared) == stored) break;
  }
}

// Manager: neighbour refresh requests

void Manager::doRefreshIpNeighborEntry(Kel::String8 const& deviceName, Orvan::IpAddr ipAddr) {
  doRefreshEntry<ArpFamily>(deviceName, ipAddr);
}
void Manager::doRefreshIp6NeighborEntry(Kel::String8 const& deviceName, Orvan::Ip6Addr const& ipAddr) {
  doRefreshEntry<Ip6Family>(deviceName, ipAddr);
}

// Asks the kernel to use a neighbour entry, so that it checks the address itself. The answer is
// not awaited: a change of state comes back as an ordinary neighbour event through the receive
// loop.
template <class F>
void Manager::doRefreshEntry(Kel::String8 const& deviceName, typename F::Addr const& addr) {
  KNI_TRACE(8, F::refreshSig);
  struct Request {
    nlmsghdr header;
    ndmsg nd;
    rtattr dst;
    U8 addr[F::addrBytes];
  };
  constexpr U32 rtaLen = RTA_LENGTH(F::addrBytes);
  // No padding may slip between the parts, since the struct is sent as it lies in memory. IPv4
  // gives 16 + 12 + 4 + 4 = 36 bytes and IPv6 16 + 12 + 4 + 16 = 48.
  static_assert(sizeof(Request) == NLMSG_LENGTH(sizeof(ndmsg)) + rtaLen);
  KNI_TRACE(8, "rta buffer size=" << rtaLen << " sizeof( reqs )=" << sizeof(Request));
  Kel::Ptr<Interface> const intf = root_->interfaceByName(deviceName);
  if (!intf) {
    KNI_TRACE(1, F::refreshUnknown << deviceName);
    FLIKKER(1, F::refreshUnknownRing, deviceName);
    return;
  }
  Request req{};
  req.header.nlmsg_len = sizeof req;
  req.header.nlmsg_type = RTM_NEWNEIGH;
  req.header.nlmsg_flags = NLM_F_REQUEST;  // no acknowledgement: an error reply reaches the loop
  // Taken from the counter the dump requests use, so the number differs from that of the
  // outstanding dump, and an error reply to this request does not end that dump.
  req.header.nlmsg_seq = seq_;
  seqInc(1);
  req.nd.ndm_family = F::family;
  req.nd.ndm_ifindex = int(intf->ifIndex());
  req.nd.ndm_state = NUD_REACHABLE;
  // With this flag the kernel acts as if traffic had used the entry and starts its own resolution
  // or probe, instead of taking an entry with a hardware address from here.
  req.nd.ndm_flags = NTF_USE;
  req.nd.ndm_type = 2;  // unread by the kernel for this request
  req.dst.rta_len = rtaLen;
  req.dst.rta_type = NDA_DST;
  F::copyTo(addr, req.addr);
  KNI_TRACE(7, "nlmsg_len=" << req.header.nlmsg_len);
  // Without a socket (none ever opened, or closed for a resync) the send fails with EBADF.
  if (::send(readDescriptor(), &req, sizeof req, 0) < 0) Orvan::throwErrnoException("send");
}

// The sweep's steps over the root: interfaces, their addresses and the by-name index. False
// when the turn ends here.
bool Manager::sweepInterfaces(ResyncMark const& mark) {
  // A resumed turn finds the root as the turn before left it, all confirmed, unless something
  // changed it since: the change counts of the root and of its interfaces tell.
  if (syncNd_ && linkSwept_ == LinkSwept{syncNd_, root_->version(), interfaceVersions()}) return true;
  // Interfaces the dump did not report, and on the others the addresses it did not confirm.
  // The by-name entries of removed interfaces are the by-name sweep's.
  for (Root::InterfaceColl::Iterator it = root_->interfaceIter(); it.valid(); ++it) {
    // Copied, as the key is still needed after the interface has been removed from the root.
    U32 const ifIndex = it.key();
    Kel::Ptr<Interface> const confirmed = interfaceDuringSync(ifIndex);
    if (!confirmed) {
      KNI_TRACE(1, "removing interface for " << ifIndex);
      FLIKKER(1, "removing interface for %d", ifIndex);
      // Just the entry by index goes here. Its name may be in use by another interface, which the
      // by-name sweep below decides from the shadow index.
      root_->interfaceDel(it);
      if (resyncStartedSince(mark)) return false;
      continue;
    }
    Kel::Ptr<Interface> const live = it.value();
    for (Interface::AddrColl::Iterator a = live->addrIter(); a.valid(); ++a) {
      Orvan::IpAddrWithMask const p = a.key();
      // The key includes the prefix length, so an address whose length changed counts as
      // unconfirmed under its old length and is removed.
      if (confirmed->addr(p)) continue;
      KNI_TRACE(5, "removing address " << p << " from " << ifIndex);
      FLIKKER(5, "removing address %s/%d from %d", p.address().stringValue(), p.len(), ifIndex);
      live->addrDel(a);
      if (resyncStartedSince(mark)) return false;
    }
    for (Interface::Addr6Coll::Iterator a = live->addr6Iter(); a.valid(); ++a) {
      Orvan::Ip6AddrWithMask const p = a.key();
      if (confirmed->addr6(p)) continue;
      KNI_TRACE(7, "removing address " << p << "from" << ifIndex);
      FLIKKER(7, "removing address %s/%dfrom%d", p.address().stringValue(), p.len(), ifIndex);
      live->addr6Del(a);
      if (resyncStartedSince(mark)) return false;
      // Flags stay with their address, as the address handler keeps them.
      live->addr6flagsDel(p);
      if (resyncStartedSince(mark)) return false;
    }
  }
  // By-name entries the dump did not confirm. The link handler writes the live and the shadow
  // index together, so a confirmed name names one index in both; else a writer outside the
  // Manager changed the root.
  for (Root::InterfaceByNameColl::Iterator it = root_->interfaceByNameIter(); it.valid(); ++it) {
    Kel::String8 const& name = it.key();  // readable after the removal too
    U32 const* const confirmed = interfaceByNameDuringSync_.find(name);
    // Asked through find rather than through interfaceByNameDuringSync, so an unknown name is told
    // apart by the null pointer and not by the value 0.
    if (!confirmed) {
      KNI_TRACE(1, "removing interfaceByName entry for " << name);
      FLIKKER(1, "removing interfaceByName entry for %s", name);
      root_->interfaceByNameDel(it);
      if (resyncStartedSince(mark)) return false;
      continue;
    }
    U32 const liveIndex = it.value()->ifIndex();
    // A difference cannot arise from the handlers, which write both indexes together, so it stops
    // the process instead of being corrected silently.
    if (liveIndex != *confirmed) {
      std::cerr << "interface " << name << " has changed ifIndex without being noticed."
                << " IBN=" << liveIndex << " IBNDuringSync=" << *confirmed << std::endl;
      KEL_ASSERT(false && "ifIndex changed");
    }
  }
  // Recorded after this turn's own removals, so they do not look like outside changes to the next
  // turn. Stopping early leaves the old note, and the steps are then run again.
  linkSwept_ = {syncNd_, root_->version(), interfaceVersions()};
  return true;
}

U64 Manager::interfaceVersions() const noexcept {
  U64 sum = 0;  // versions only grow, and an interface that comes or goes changes the root's
  for (Root::InterfaceColl::Iterator it = root_->interfaceIter(); it.valid(); ++it) sum += it.value()->version();
  return sum;
}

// Manager: the sweep's steps over the retry lists and the neighbour directory

bool Manager::sweepRetryLists(ResyncMark const& mark) {
  // A resumed turn finds the lists as the turn before left them, every entry confirmed,
  // unless one came since that the shadow does not hold.
  if (syncNd_ && retrySwept_.syncNd == syncNd_ && retrySwept_.epoch == sweepEpoch_) return true;
  // Read before the lists are swept. If an entry loses its confirmation during the sweep, the note
  // carries the older number and the next turn goes over the lists again.
  U64 const epoch = sweepEpoch_;
  if (!sweepRetryList<ArpFamily>(mark) || !sweepRetryList<Ip6Family>(mark)) return false;
  retrySwept_ = {syncNd_, epoch};
  return true;
}

template <class F>
bool Manager::sweepRetryList(ResyncMark const& mark) {
  Kel::Ptr<Arp::NeighborDir> const retry = F::retryDir(*this);
  if (!retry) return true;
  for (auto dev = retry->arpIntfStatusIter(); dev.valid(); ++dev) {
    Kel::String8 const& name = dev.key();  // held by the walk through the removals
    // Without a shadow directory no device counts as confirmed, so each one's waiting entries go.
    Kel::Ptr<Arp::ArpIntfStatus> const shadow = syncNd_ ? syncNd_->arpIntfStatus(name) : nullptr;
    if (!shadow) {
      doDeleteAllFromRetryList<F>(name);
    } else {
      Kel::Ptr<Arp::ArpIntfStatus> const waiting = dev.value();
      Kel::Ptr<Arp::ArpIntfStatus> const stored = neighborDir_ ? neighborDir_->arpIntfStatus(name) : nullptr;
      for (typename F::Iter e = F::first(*waiting); e.valid(); ++e) {
        // An entry stays if the dump confirmed it and it is not stored as well. One that is in
        // both places is removed here, or it would later use up a second place for the same
        // neighbour.
        if (F::has(*shadow, e.key()) && !(stored && F::has(*stored, e.key()))) {
          KNI_TRACE(8, " skipping  " << e.key());
          continue;
        }
        KNI_TRACE(5, " removing " << e.key() << " from " << name);
        FLIKKER(5, " removing %s from %s", TextOf(e.key()).view(), name);
        F::del(*waiting, e);
        retryEntryDec<F>(1);
      }
      // Dropped here because the loop above removes entries directly; doDeleteAllFromRetryList
      // does the same for the other branch.
      if (F::size(*waiting) == 0) {
        KNI_TRACE(5, " empty collection for " << name);
        FLIKKER(5, " empty collection for %s", name);
        retry->arpIntfStatusDel(name);
      }
    }
    if (resyncStartedSince(mark)) return false;
  }
  return true;
}

bool Manager::sweepNeighborDir(ResyncState& bookmark, ResyncMark const& mark) {
  // Sweeps the stored neighbours device by device, starting at the bookmark if an earlier turn
  // left one. False means that the turn ended early, at the burst limit or because another resync
  // took over.
  Kel::Ptr<Arp::NeighborDir> const dir = neighborDir_;
  KNI_TRACE(3, "arpIntfStatusBookmark=" << bookmark.arpIntfStatusBookmark());
  FLIKKER(3, "arpIntfStatusBookmark=%s", bookmark.arpIntfStatusBookmark());
  Orvan::IpAddr arpStart;
  Orvan::Ip6Addr ip6Start;
  auto dev = dir->arpIntfStatusIter();
  // An empty device name is the state after clearResyncState: this is the first turn, and both
  // start addresses remain unset.
  if (!bookmark.arpIntfStatusBookmark().empty()) {
    arpStart = bookmark.arpEntryBookmark();
    ip6Start = bookmark.neighEntryBookmark();
    KNI_TRACE(3, "arpEntryBookmark=" << arpStart << "neighEntryBookmark=" << ip6Start);
    FLIKKER(3, "arpEntryBookmark=%sneighEntryBookmark=%s", TextOf(arpStart).view(), TextOf(ip6Start).view());
    // Removed by the owner since: from the first device again, which leaves nothing stale.
    if (auto const at = dir->arpIntfStatusIterAt(bookmark.arpIntfStatusBookmark()); at.valid()) {
      // Resuming at a device relies on the directory's order: the devices before it were done in
      // earlier turns and are not visited again.
      dev = at;
    } else {
      arpStart = Orvan::IpAddr();
      ip6Start = Orvan::Ip6Addr();
    }
  }
  // Counts removals over all devices of this turn, not per device, so the limit bounds the work
  // between two returns to the event loop.
  U32 burst = 0;
  for (; dev.valid(); ++dev) {
    Kel::String8 const& name = dev.key();
    Kel::Ptr<Arp::ArpIntfStatus> const status = dev.value();
    Kel::Ptr<Arp::ArpIntfStatus> const shadow = syncNd_ ? syncNd_->arpIntfStatus(name) : nullptr;
    if (!shadow) {
      // The dump named no neighbour on this device, so both families are emptied through the same
      // stop check and count, and the status itself goes afterwards. Deleting the status at once
      // would bypass the burst limit and leave the shared counts too high.
      if (!sweepStoredEntries<ArpFamily>(name, *status, nullptr, status->arpEntryIter(), bookmark, burst, mark) ||
          !sweepStoredEntries<Ip6Family>(name, *status, nullptr, status->ip6NeighborEntryIter(), bookmark, burst,
                                         mark))
        return false;
      dir->arpIntfStatusDel(dev);
    } else {
      // Resuming at an IPv6 entry of the device the last turn stopped in: its ARP entries were
      // all kept then, and are unless something changed behind them since.
      bool const arpDone = !ArpFamily::isStart(arpStart) && Ip6Family::isStart(ip6Start) &&
                           sweepStop_.status == status && sweepStop_.syncNd == syncNd_ &&
                           sweepStop_.version == status->version() && sweepStop_.epoch == sweepEpoch_;
      // If a turn stopped at an IPv6 address, the ARP bookmark is empty and the IPv6 one set. With
      // status, shadow, version and epoch unchanged, the ARP entries need no second look;
      // otherwise they are walked from the first again.
      if (!arpDone) {
        auto arpFrom = ArpFamily::isStart(arpStart) ? status->arpEntryIterAt(arpStart) : status->arpEntryIter();
        if (!arpFrom.valid()) arpFrom = status->arpEntryIter();  // the bookmarked entry went
        if (!sweepStoredEntries<ArpFamily>(name, *status, shadow.ptr(), arpFrom, bookmark, burst, mark)) return false;
      }
      // Cleared once the ARP part is done, so a stop in the IPv6 part stores just the IPv6
      // address. The test above reads that combination in the next turn.
      bookmark.arpEntryBookmarkIs(Orvan::IpAddr());
      auto ip6From = Ip6Family::isStart(ip6Start) ? status->ip6NeighborEntryIterAt(ip6Start)
                                                  : status->ip6NeighborEntryIter();
      if (!ip6From.valid()) ip6From = status->ip6NeighborEntryIter();
      if (!sweepStoredEntries<Ip6Family>(name, *status, shadow.ptr(), ip6From, bookmark, burst, mark)) return false;
      // The device is finished. A stop in a later one must not store an address that belongs to
      // this device.
      bookmark.neighEntryBookmarkIs(Orvan::Ip6Addr());
    }
    // The start addresses hold for the device the last turn stopped in; the following devices are
    // swept from their first entries.
    arpStart = Orvan::IpAddr();
    ip6Start = Orvan::Ip6Addr();
    // Places freed on this device may be more than this Manager's own waiting entries need. The
    // others on the shared entity are woken after each device, not just at the end of the whole
    // sweep.
    if (Kel::Ptr<ArpNeighborSharedData> const shared = sharedData_) {
      shared->maybeDoProcessArpRetryListInc(1);
      shared->maybeDoProcessIp6NeighborRetryListInc(1);
    }
    if (resyncStartedSince(mark)) return false;
  }
  return true;
}

// The entries of `status` from `from` on that `shadow` does not hold (all of them without
// one) are removed, each after the stop check. False when the turn ends here.
template <class F>
bool Manager::sweepStoredEntries(Kel::String8 const& name, Arp::ArpIntfStatus& status,
                                 Arp::ArpIntfStatus const* shadow, typename F::Iter from, ResyncState& bookmark,
                                 U32& burst, ResyncMark const& mark) {
  // The walk goes on from the given entry and removes through the iterator, so entries passed in
  // an earlier turn are not compared again. Kept entries do not count towards the limit.
  for (typename F::Iter e = std::move(from); e.valid(); ++e) {
    typename F::Addr const addr = e.key();
    if (shadow && F::has(*shadow, addr)) {
      KNI_TRACE(F::keptLevel, "skipping " << addr);
      continue;
    }
    // Zero means no limit. With a limit of 100 the hundred-and-first stale entry stops the turn:
    // it is still in the directory, and it is where the next turn starts.
    if (maxNeighborUpdateBurstSize_ != 0 && burst >= maxNeighborUpdateBurstSize_) {
      bookmark.arpIntfStatusBookmarkIs(name);
      // Without a shadow everything on the device goes, so the next turn can begin at its first
      // remaining entry and needs no address.
      if (shadow) F::bookmarkIs(bookmark, addr);
      resyncStateIs(bookmark);
      // Describes the device as the turn leaves it, so the next one can tell whether anything
      // behind the bookmark has changed.
      sweepStop_ = {syncNd_, &status, status.version(), sweepEpoch_};
      // The next turn comes from the cleanup clock through handleCleanupTimeout, which calls
      // doCleanupOldState from its beginning.
      if (resyncHelperSm_) resyncHelperSm_->doScheduleCleanup();
      return false;
    }
    if (shadow) {
      KNI_TRACE(F::sweepLevel, "removing " << addr << " from " << name);
      FLIKKER(F::sweepLevel, "removing %s from %s", TextOf(addr).view(), name);
    } else {
      KNI_TRACE(F::sweepLevel, F::staleText << addr << " on " << name);
      FLIKKER(F::sweepLevel, F::staleRing, TextOf(addr).view(), name);
    }
    F::del(status, e);
    // The entry has left the directory; its place must leave the count before the retry list is
    // tried below.
    storedEntryRemoved<F>(shadow ? F::sweepCountCheck : F::countCheck);
    ++burst;
    // One removal frees at most one counted place, so a single waiting entry is tried. The retry
    // lists were swept before, so what moves up was confirmed by the dump.
    doProcessRetryList<F>();
    // Both the removal and the entry moved up may have run reactors. After a new resync the
    // bookmark and the counts of this turn mean nothing any more.
    if (resyncStartedSince(mark)) return false;
  }
  return true;
}

}  // namespace KernelNetworkInfo
