// The clocks a Manager resynchronises by: the resync and cleanup deadlines, and the periodic
// resync of a Manager that mirrors neighbours. Apart from the Manager so that a deadline's
// handler can run while the owner is being let go: each reactor holds its owner for the call
// and is retired, its back pointer cleared, before the owner goes.
#include "MirrorInternal.h"

namespace KernelNetworkInfo {

// The clocks' reactors: a handler per deadline. The handler may drop the owner's last
// outside reference, so the owner is held for the call.
namespace {
template <class Owner>
class ClockReactor : public Kel::Clock::NotifieeConst {
 public:
  using Handler = void (Owner::*)();
  ClockReactor(Kel::Ptr<Kel::Clock const> const& clock, Owner* owner, Handler handler)
      : Kel::Clock::NotifieeConst(clock), owner_(owner), handler_(handler) {}
  void ownerIs(Owner* owner) noexcept { owner_ = owner; }
  void onTime() override {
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
  return r ? Kel::Ptr<Kel::Clock const>(r->notifier()) : nullptr;
}
template <class Reactor>
void reactorDel(Kel::Ptr<Reactor>& r) {
  if (!r) return;
  r->zombieIs(true);
  r->ownerIs(nullptr);
  r = nullptr;
}
}  // namespace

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
  sm->hasNotificationActiveIs(true);
  return sm;
}

ResyncHelperSm::ResyncHelperSm(Kel::Ptr<Kel::ActivityConfig> const& config,
                               Kel::Ptr<Kel::Clock const> const& resyncClock,
                               Kel::Ptr<Kel::Clock const> const& cleanupClock, Manager* dozi)
    : config_(config), dozi_(dozi) {
  if (resyncClock) resyncClock_ = new KelClock(resyncClock, this, &ResyncHelperSm::handleResyncTimeout);
  if (cleanupClock) cleanupClock_ = new KelClock(cleanupClock, this, &ResyncHelperSm::handleCleanupTimeout);
  handleInitialized();
}

ResyncHelperSm::~ResyncHelperSm() {
  reactorDel(resyncClock_);
  reactorDel(cleanupClock_);
}

Kel::Ptr<Kel::Clock const> ResyncHelperSm::resyncClock() const noexcept { return clockOf(resyncClock_); }
Kel::Ptr<Kel::Clock const> ResyncHelperSm::cleanupClock() const noexcept { return clockOf(cleanupClock_); }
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

void ResyncHelperSm::kelDoZombieReactors(bool zombie) {
  if (resyncClock_) resyncClock_->zombieIs(zombie);
  if (cleanupClock_) cleanupClock_->zombieIs(zombie);
}

void ResyncHelperSm::handleInitialized() {
  KNI_TRACE(8, "void KernelNetworkInfo::ResyncHelperSm::handleInitialized()");
  initializedIs(true);
  if (resyncClock_) resyncClock_->timeMinIs(parked);
  if (cleanupClock_) cleanupClock_->timeMinIs(parked);
}

void ResyncHelperSm::doScheduleResync() {
  KNI_TRACE(8, "void KernelNetworkInfo::ResyncHelperSm::doScheduleResync()");
  if (resyncClock_) resyncClock_->timeMinIs(Kel::now() + delayBeforeResync_);
}

void ResyncHelperSm::doCancelScheduledResync() {
  KNI_TRACE(8, "void KernelNetworkInfo::ResyncHelperSm::doCancelScheduledResync()");
  if (resyncClock_) resyncClock_->timeMinIs(parked);
}

void ResyncHelperSm::doScheduleCleanup() {
  KNI_TRACE(8, "void KernelNetworkInfo::ResyncHelperSm::doScheduleCleanup()");
  if (cleanupClock_) cleanupClock_->timeMinIs(Kel::now() + delayBeforeCleanup_);
}

void ResyncHelperSm::doCancelScheduledCleanup() {
  KNI_TRACE(8, "void KernelNetworkInfo::ResyncHelperSm::doCancelScheduledCleanup()");
  if (cleanupClock_) cleanupClock_->timeMinIs(parked);
}

void ResyncHelperSm::handleResyncTimeout() {
  KNI_TRACE(8, "void KernelNetworkInfo::ResyncHelperSm::handleResyncTimeout()");
  KEL_ASSERT(initialized());
  if (resyncClock_) resyncClock_->timeMinIs(parked);
  if (!dozi_) return;
  Kel::Keep const keep(dozi_);
  // Nobody above the event loop would see the failure, and no retry would ever come: the
  // resync it left scheduled is the retry.
  try {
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
  dozi_->doCleanupOldState();
}

// PeriodicResyncSm

Kel::Ptr<PeriodicResyncSm> PeriodicResyncSm::PeriodicResyncSmIs(Kel::Ptr<Kel::Clock const> const& clock,
                                                                Manager* dozi) {
  Kel::Ptr<PeriodicResyncSm> sm = new PeriodicResyncSm(clock, dozi);
  sm->hasNotificationActiveIs(true);
  return sm;
}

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
  if (clock_) clock_->timeMinIs(Kel::now() + periodicResyncTime_);
}

void PeriodicResyncSm::handlePeriodicResyncTimeout() {
  KNI_TRACE(8, "void KernelNetworkInfo::PeriodicResyncSm::handlePeriodicResyncTimeout()");
  if (dozi_ && !dozi_->resyncInProgress()) {
    ResyncHelperSm* const helper = dozi_->resyncHelperSm().ptr();
    if (helper && helper->resyncClockTimeMin() > DBL_MAX) helper->doScheduleResync();
  }
  // The period runs from this expiry, whatever happened to the resync.
  if (clock_) clock_->timeMinIs(Kel::now() + periodicResyncTime_);
}

}  // namespace KernelNetworkInfo
