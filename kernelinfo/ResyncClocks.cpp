// The clocks a Manager resynchronises by: the resync and cleanup deadlines, and the periodic
// resync of a Manager that mirrors neighbours. Apart from the Manager so that a deadline's
// handler can run while the owner is being let go: each reactor holds its owner for the call
// and is retired, its back pointer cleared, before the owner goes.
#include "MirrorInternal.h"

#include <Kel/NestedReactor.h>

namespace KernelNetworkInfo {

class PeriodicResyncSm::KelClock : public Kel::ClockReactor<PeriodicResyncSm> {
 public:
  using ClockReactor::ClockReactor;
};

// ResyncHelperSm

void ResyncHelperSm::traced(Step step) {
  char const* signature = "";
  switch (step) {
    case Step::initialized: signature = "void KernelNetworkInfo::ResyncHelperSm::handleInitialized()"; break;
    case Step::scheduleResync: signature = "void KernelNetworkInfo::ResyncHelperSm::doScheduleResync()"; break;
    case Step::cancelResync: signature = "void KernelNetworkInfo::ResyncHelperSm::doCancelScheduledResync()"; break;
    case Step::scheduleCleanup: signature = "void KernelNetworkInfo::ResyncHelperSm::doScheduleCleanup()"; break;
    case Step::cancelCleanup: signature = "void KernelNetworkInfo::ResyncHelperSm::doCancelScheduledCleanup()"; break;
    case Step::resyncTimeout: signature = "void KernelNetworkInfo::ResyncHelperSm::handleResyncTimeout()"; break;
    case Step::cleanupTimeout: signature = "void KernelNetworkInfo::ResyncHelperSm::handleCleanupTimeout()"; break;
  }
  KNI_TRACE(8, signature);
}

char const* ResyncHelperSm::unitFile() noexcept { return KEL_UNIT_FILE; }

void ResyncHelperSm::resyncDue() {
  // Nobody above the event loop would see the failure, and no retry would ever come: the
  // resync it left scheduled is the retry.
  try {
    dozi()->doResync(false);
  } catch (Kel::ErrnoException const& e) {
    KNI_TRACE(0, "resync failed, retrying: " << e.what());
    FLIKKER(0, "resync failed, retrying: %s", e.message());
  }
}

void ResyncHelperSm::cleanupDue() { dozi()->doCleanupOldState(); }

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

PeriodicResyncSm::~PeriodicResyncSm() { Kel::retire(clock_); }

Kel::Ptr<Kel::Clock const> PeriodicResyncSm::periodicResyncClock() const noexcept { return Kel::notifierOf(clock_); }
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
